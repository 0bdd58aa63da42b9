// Puts the transfer window, the command bar's sync control, the automatic bring-in, the
// dashboard refresh's transfers, the mode selector and the local-copies list at their mount points.
import { mounts } from '../../shell/mounts';
import { refreshTransfers } from './actions';
import { hostedSettingsPanels } from '../settings/hosted';
import { LocalCopiesList } from './LocalCopiesList';
import { SyncModeSelector } from './SyncModeSelector';
import { SyncControl } from './SyncViews';
import { SyncTransferOverlay } from './TransferWindow';
import { useAutoPull } from './use-auto-pull';
import './sync.css';

mounts.syncTransferOverlay = SyncTransferOverlay;
mounts.syncStatusControl = SyncControl;
mounts.useAutoPull = useAutoPull;
mounts.refreshTransfers = refreshTransfers;
hostedSettingsPanels.syncMode = SyncModeSelector;
hostedSettingsPanels.localCopies = LocalCopiesList;
