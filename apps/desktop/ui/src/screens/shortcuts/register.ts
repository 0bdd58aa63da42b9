// The shortcut reference window and the window-wide key dispatcher of an open project.
import { mounts } from '../../shell/mounts';
import { useShortcuts } from './dispatcher';
import { ShortcutsDialog } from './ShortcutsDialog';

mounts.shortcutsDialog = ShortcutsDialog;
mounts.useShortcuts = useShortcuts;
