// Puts the open-project actions, the closing question, the conflict resolver, the faster-path
// notice and the class colours at the shell's mount points.
import { mounts } from '../../shell/mounts';
import { hostedSettingsPanels } from '../settings/hosted';
import { ClassColors } from './ClassColors';
import { CloseConfirmation } from './CloseConfirmation';
import { ConflictResolver } from './ConflictResolver';
import { FasterPathNotice } from './FasterPathNotice';
import { useProjectActions } from './use-project-actions';
import './workspace.css';

mounts.useProjectActions = useProjectActions;
mounts.closeConfirmation = CloseConfirmation;
mounts.conflictResolver = ConflictResolver;
mounts.fasterPathNotice = FasterPathNotice;
hostedSettingsPanels.classColors = ClassColors;
