// The open flow fills the window while no project is open.
import { mounts } from '../../shell/mounts';
import { OpenFlow } from './OpenFlow';

mounts.openFlow = OpenFlow;
