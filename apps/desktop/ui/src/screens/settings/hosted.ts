// Panels of other parts of the interface that the settings dialog hosts. Each is null until its
// screen exists; the dialog then leaves its place empty.
import type { ComponentType } from 'preact';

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
  aiAssist: ComponentType | null;
}

export const hostedSettingsPanels: HostedSettingsPanels = {
  syncMode: null,
  classColors: null,
  storage: null,
  localCopies: null,
  aiAssist: null,
};
