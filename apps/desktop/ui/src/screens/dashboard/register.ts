// The dashboard is the open project's first view.
import { mounts } from '../../shell/mounts';
import { ProjectDashboard } from './ProjectDashboard';

mounts.dashboard = ProjectDashboard;
