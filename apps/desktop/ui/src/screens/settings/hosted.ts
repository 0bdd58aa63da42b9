// Panels of other parts of the interface that the settings dialog hosts. Each is null until its
// screen exists; the dialog then leaves its place empty.
import type { ComponentType } from 'preact';

export interface HostedSettingsPanels {
  /** "Shared folder" at the top of the project tab. */
  syncMode: ComponentType | null;
  /** "Class colors" of the project tab. */
  classColors: ComponentType | null;
  /** The storage summary, shown in the "Storage" part of the shared-folder section. */
  storage: ComponentType | null;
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
