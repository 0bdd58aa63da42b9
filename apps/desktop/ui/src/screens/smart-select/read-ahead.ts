// The read-ahead: the neighbours of the image on screen are prepared in the background, so that
// the next image answers its first click at once. Its failures are never shown.
import { useEffect, useRef, useState } from 'preact/hooks';
import { segmenterJobCancel, segmenterPrepareImage } from '../../bridge/commands/segmenter';
import type { AppSettings, SegmenterStatus } from '../../bridge/types';
import { useShell } from '../../shell/shell-context';
import { editorStore } from '../editor/model/store';
import { kSlowEncodeMs } from './format';
import { readAheadJobs } from './read-ahead-jobs';
import { isReady } from '../../stores/smart-select';

export interface ReadAheadInputs {
  ready: boolean;
  enabled: boolean;
  imageId: string | null;
  /** The image list's loaded window, in list order. */
  ids: readonly string[];
  smartChosen: boolean;
  lastEncodeMs: number | null;
}

const kOffsets = [1, 2, 3, -1];

/** The images to prepare, nearest first; none when the read-ahead should not run. */
export function readAheadTargets(inputs: ReadAheadInputs): string[] {
  const slow = inputs.lastEncodeMs !== null && inputs.lastEncodeMs > kSlowEncodeMs;
  if (!inputs.ready || !inputs.enabled || !inputs.imageId || (slow && !inputs.smartChosen)) return [];
  const index = inputs.ids.indexOf(inputs.imageId);
  if (index < 0) return [];
  return (slow ? [1] : kOffsets).map((offset) => inputs.ids[index + offset]).filter((id): id is string => id !== undefined);
}

const cancel = (jobId: string) => void segmenterJobCancel(jobId).catch(() => {});

export class ReadAhead {
  private generation = 0;
  private kept: string[] = [];
  private key = '';

  /** Any change of image, list, tool, setting or slowness cancels the kept jobs and starts anew. */
  update(inputs: ReadAheadInputs): void {
    const slow = inputs.lastEncodeMs !== null && inputs.lastEncodeMs > kSlowEncodeMs;
    const key = JSON.stringify([inputs.ready, inputs.enabled, inputs.imageId, inputs.ids, inputs.smartChosen, slow]);
    if (key === this.key) return;
    this.key = key;
    this.stop();
    const generation = this.generation;
    for (const imageId of readAheadTargets(inputs)) {
      const answered = readAheadJobs.asking();
      segmenterPrepareImage(imageId, 'prefetch').then(
        (jobId) => {
          if (jobId !== null) {
            readAheadJobs.add(jobId);
            if (generation === this.generation) this.kept.push(jobId);
            else cancel(jobId);
          }
          answered();
        },
        answered,
      );
    }
  }

  stop(): void {
    this.generation++;
    this.kept.splice(0).forEach(cancel);
  }
}

function useReadAhead(inputs: Omit<ReadAheadInputs, 'smartChosen' | 'ready' | 'enabled' | 'lastEncodeMs'>, status: SegmenterStatus, app: AppSettings | null): void {
  const readAhead = useRef<ReadAhead | null>(null);
  readAhead.current ??= new ReadAhead();
  const [smartChosen, setSmartChosen] = useState(editorStore.getState().tool === 'smart');
  useEffect(() => editorStore.subscribe(() => setSmartChosen(editorStore.getState().tool === 'smart')), []);
  useEffect(() => () => readAhead.current?.stop(), []);
  const enabled = app?.smartSelectPrefetchNeighbours !== false;
  useEffect(() => {
    readAhead.current!.update({ ...inputs, ready: isReady(status), enabled, smartChosen, lastEncodeMs: status.lastEncodeMs });
  });
}

/** Mounted in the background for the whole session; without an open project nothing is read ahead. */
export function ReadAheadRunner(): null {
  const { project, state, loadedImageIds, smartSelect, settings } = useShell();
  useReadAhead({ imageId: project ? state.currentImageId : null, ids: loadedImageIds }, smartSelect.status, settings.app);
  return null;
}
