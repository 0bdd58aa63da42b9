// A value the window reads from the native side, with the read's progress and failure.
export interface Loadable<T> {
  value: T | null;
  error: string | null;
  loading: boolean;
}
