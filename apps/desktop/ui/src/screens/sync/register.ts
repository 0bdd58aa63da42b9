// Puts the transfer window, the command bar's sync control and the automatic bring-in at the
// shell's mount points.
import { mounts } from '../../shell/mounts';
import { SyncControl } from './SyncViews';
import { SyncTransferOverlay } from './TransferWindow';
import { useAutoPull } from './use-auto-pull';
import './sync.css';

mounts.syncTransferOverlay = SyncTransferOverlay;
mounts.syncStatusControl = SyncControl;
mounts.useAutoPull = useAutoPull;
