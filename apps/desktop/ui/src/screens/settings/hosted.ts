// Panels of other parts of the interface that the settings dialog hosts. Each is null until its
// screen exists; the dialog then leaves its place empty.
import type { ComponentType } from 'preact';
import type { SegmenterStatus } from '../../bridge/types';

/** What the AI assist tab gets from the dialog. */
export interface AiAssistProps {
  smartSelectStatus: SegmenterStatus;
  /** Why the chosen model could not be activated, or null. */
  smartSelectError: string | null;
  /** A model was chosen, removed or finished downloading: the status is asked again. */
  onSmartSelectChanged: () => void;
}

/** The storage panel holds the low-disk warning row of the settings page. */
export interface StoragePanelProps {
  lowDiskWarningGb: number;
  onSaveLowDiskWarningGb: (value: number) => void;
}

export interface HostedSettingsPanels {
  /** "Shared folder" at the top of the project tab. */
  syncMode: ComponentType | null;
  /** "Class colors" of the project tab. */
  classColors: ComponentType | null;
  /** The storage summary, shown in the "Storage" part of the shared-folder section. */
  storage: ComponentType<StoragePanelProps> | null;
  /** "Local copies on this computer". */
  localCopies: ComponentType | null;
  /** The models, downloads and terms of the AI assist tab. */
  aiAssist: ComponentType<AiAssistProps> | null;
}

export const hostedSettingsPanels: HostedSettingsPanels = {
  syncMode: null,
  classColors: null,
  storage: null,
  localCopies: null,
  aiAssist: null,
};
