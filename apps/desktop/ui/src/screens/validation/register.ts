// The validation dialog.
import { mounts } from '../../shell/mounts';
import { ValidationDialog } from './ValidationDialog';

mounts.validationDialog = ValidationDialog;
