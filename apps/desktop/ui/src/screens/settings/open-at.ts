// Opening the settings dialog at one of its tabs, for a screen that sends the user there.
import type { ShellApi } from '../../shell/shell-context';

export type SettingsTab = 'project' | 'application' | 'aiAssist';

let requested: SettingsTab | null = null;

export function openSettingsAt(shell: Pick<ShellApi, 'openDialog'>, tab: SettingsTab): void {
  requested = tab;
  shell.openDialog('settings');
}

/** The tab asked for since the dialog last opened; it is asked for once. */
export function takeRequestedTab(): SettingsTab | null {
  const tab = requested;
  requested = null;
  return tab;
}
