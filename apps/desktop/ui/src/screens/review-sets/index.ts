// What other screens mount or call: the selection bar's actions and evening out.
export { evenOut, moveImages } from './actions';
export { CreateSplitFromSelection, MoveToSet } from './SelectionActions';
export type { SelectionActionProps } from './SelectionActions';
