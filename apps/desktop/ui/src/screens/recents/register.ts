// The start screen's panels stand at the open-flow mount point until an open flow takes it.
import { mounts } from '../../shell/mounts';
import { StartPanels } from './StartPanels';

if (!mounts.openFlow) mounts.openFlow = StartPanels;
