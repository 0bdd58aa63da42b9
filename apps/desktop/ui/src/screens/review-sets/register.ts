// The review-set dialogs fill the shell's mount points.
import { mounts } from '../../shell/mounts';
import { CustomSplitDialog } from './CustomSplitDialog';
import { SplitManagerDialog } from './SplitManagerDialog';
import { SplitWorkDialog } from './SplitWorkDialog';

mounts.splitWorkDialog = SplitWorkDialog;
mounts.customSplitDialog = CustomSplitDialog;
mounts.splitManager = SplitManagerDialog;
