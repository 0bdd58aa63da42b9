// Puts the settings dialog at the shell's mount point, with the storage panel it hosts.
import { mounts } from '../../shell/mounts';
import { hostedSettingsPanels } from './hosted';
import { SettingsDialog } from './SettingsDialog';
import { StoragePanel } from './StoragePanel';

mounts.settingsDialog = SettingsDialog;
hostedSettingsPanels.storage = StoragePanel;
