// The dialog that imports a further dataset into the open project.
import { mounts } from '../../shell/mounts';
import { ImportDatasetDialog } from './ImportDatasetDialog';

mounts.importDatasetDialog = ImportDatasetDialog;
