// What other screens mount or call: the selection bar's actions, evening out, the filter options.
export { evenOut, moveImages } from './actions';
export { reviewSetFilterOptions } from './model';
export { CreateSplitFromSelection, MoveToSet } from './SelectionActions';
export type { SelectionActionProps } from './SelectionActions';
