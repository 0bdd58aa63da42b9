// Puts the transfer window at the shell's mount point.
import { mounts } from '../../shell/mounts';
import { SyncTransferOverlay } from './TransferWindow';
import './sync.css';

mounts.syncTransferOverlay = SyncTransferOverlay;
