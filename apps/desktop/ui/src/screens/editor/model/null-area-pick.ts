// Picking the nodata colour from the shown image: while a pick waits, a click on the image takes
// the colour under it instead of doing what the tool would; Escape or another image ends it.
type Listener = () => void;

export class NullAreaPick {
  private onPicked: ((color: string) => void) | null = null;
  private readonly listeners = new Set<Listener>();

  get active(): boolean {
    return this.onPicked !== null;
  }

  subscribe(listener: Listener): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  start(onPicked: (color: string) => void): void {
    this.onPicked = onPicked;
    this.emit();
  }

  cancel(): void {
    if (!this.onPicked) return;
    this.onPicked = null;
    this.emit();
  }

  /** Ends the pick with this colour. */
  take(color: string): void {
    const onPicked = this.onPicked;
    if (!onPicked) return;
    this.onPicked = null;
    this.emit();
    onPicked(color);
  }

  private emit(): void {
    this.listeners.forEach((l) => l());
  }
}

export const nullAreaPick = new NullAreaPick();
