// Puts the settings dialog at the shell's mount point.
import { mounts } from '../../shell/mounts';
import { SettingsDialog } from './SettingsDialog';

mounts.settingsDialog = SettingsDialog;
