// Choosing Smart select, from its key or its rail button: with no model to run it says so and
// offers the settings tab where one is set up, instead of doing nothing.
import type { ShellApi } from '../../shell/shell-context';
import { openSettingsAt } from '../settings/open-at';
import { editorStore } from './model/store';
import { kOpenAiAssist, kSmartNeedsModel, kSmartNeedsModelToast } from './model/texts';

/** Whether the tool waits only for a model: its button then explains instead of being dead. */
export const smartNeedsModel = () => editorStore.gateOf('smart') === kSmartNeedsModel;

export function chooseSmartTool(shell: Pick<ShellApi, 'showToast' | 'openDialog'>): void {
  if (smartNeedsModel()) {
    shell.showToast(kSmartNeedsModelToast, { label: kOpenAiAssist, run: () => openSettingsAt(shell, 'aiAssist') });
    return;
  }
  editorStore.setTool('smart');
}
