// The segmentation model's status, kept by the shell for the editor and the settings dialog:
// the chosen model is activated when the status does not already show it.
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { segmenterActivate, segmenterStatus } from '../bridge/commands/segmenter';
import { errorMessage } from '../bridge/ipc';
import type { AppSettings, SegmenterStatus } from '../bridge/types';

export const kDefaultStatus: SegmenterStatus = {
  activeModelId: null,
  activeProvider: null,
  diagnostics: {
    requestedProvider: 'auto',
    compiledProvider: null,
    selectedProvider: 'cpu',
    fallbackReason: null,
    encoderPlacement: 'notRun',
    decoderPlacement: 'notRun',
  },
  availableProviders: ['auto', 'cpu'],
  lastEncodeMs: null,
  ready: false,
};

/** The assistant is ready once a model is active. */
export const isReady = (status: SegmenterStatus) => status.activeModelId !== null;

export interface SmartSelectModel {
  status: SegmenterStatus;
  loading: boolean;
  /** Why the chosen model could not be activated, or null. */
  error: string | null;
  /** The settings tab calls this after a model was chosen, removed or finished downloading. */
  refresh: () => void;
}

/** The settings spell three providers in lower case where the status writes them in camel case. */
const kProviderJson: Record<string, string> = { coreml: 'coreMl', directml: 'directMl', tensorrt: 'tensorRt' };
export const providerJson = (setting: string) => kProviderJson[setting] ?? setting;

export interface ModelChoice {
  modelId: string | null;
  provider: string;
}

export function modelChoiceOf(app: AppSettings | null): ModelChoice {
  const id = app?.smartSelectModelId;
  const provider = app?.smartSelectProvider;
  return {
    modelId: typeof id === 'string' && id !== '' ? id : null,
    provider: typeof provider === 'string' && provider !== '' ? provider : 'auto',
  };
}

/** The status as it is when it shows the choice, else the answer of an activation. */
export async function resolveStatus(choice: ModelChoice): Promise<{ status: SegmenterStatus; error: string | null }> {
  if (!choice.modelId) return { status: kDefaultStatus, error: null };
  let current: SegmenterStatus;
  try {
    current = await segmenterStatus();
  } catch {
    return { status: kDefaultStatus, error: null };
  }
  if (current.activeModelId === choice.modelId && current.diagnostics.requestedProvider === providerJson(choice.provider)) {
    return { status: current, error: null };
  }
  try {
    return { status: await segmenterActivate(choice.modelId), error: null };
  } catch (error) {
    return { status: kDefaultStatus, error: errorMessage(error) };
  }
}

export function useSmartSelectModel(app: AppSettings | null): SmartSelectModel {
  const { modelId, provider } = modelChoiceOf(app);
  const [counter, setCounter] = useState(0);
  const [held, setHeld] = useState<{ status: SegmenterStatus; loading: boolean; error: string | null }>({
    status: kDefaultStatus,
    loading: false,
    error: null,
  });
  const run = useRef(0);
  useEffect(() => {
    const mine = ++run.current;
    if (!modelId) {
      setHeld({ status: kDefaultStatus, loading: false, error: null });
      return;
    }
    setHeld((h) => ({ ...h, loading: true }));
    void resolveStatus({ modelId, provider }).then((answer) => {
      // An answer for inputs that changed meanwhile is dropped.
      if (mine === run.current) setHeld({ ...answer, loading: false });
    });
  }, [modelId, provider, counter]);
  const refresh = useCallback(() => setCounter((c) => c + 1), []);
  return { ...held, refresh };
}
