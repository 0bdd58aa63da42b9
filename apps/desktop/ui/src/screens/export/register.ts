// The export dialog, opened from the command bar, the dashboard and Ctrl/Cmd+Shift+E.
import { mounts } from '../../shell/mounts';
import { ExportDialog } from './ExportDialog';

mounts.exportDialog = ExportDialog;
