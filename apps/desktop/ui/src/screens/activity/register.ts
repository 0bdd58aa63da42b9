// Puts the image activity panel in the inspector's Activity tab.
import { mounts } from '../../shell/mounts';
import { InspectorActivity } from './ImageActivityPanel';

mounts.inspectorActivity = InspectorActivity;
