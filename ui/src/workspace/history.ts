// The editing history: snapshots of what the user set, compared by their
// JSON text. The first snapshot (the state a result arrived with) always
// stays; at most 200 are kept, dropping the oldest after the first.

export const HISTORY_LIMIT = 200;

export class History<S> {
  private texts: string[] = [];
  private snaps: S[] = [];
  private pos = 0;

  constructor(first: S) {
    this.reset(first);
  }

  reset(first: S): void {
    this.snaps = [structuredClone(first)];
    this.texts = [JSON.stringify(first)];
    this.pos = 0;
  }

  /// Appends a snapshot unless it equals the current one; answers whether
  /// anything changed.
  push(snap: S): boolean {
    const text = JSON.stringify(snap);
    if (text === this.texts[this.pos]) return false;
    this.snaps.splice(this.pos + 1);
    this.texts.splice(this.pos + 1);
    this.snaps.push(structuredClone(snap));
    this.texts.push(text);
    const extra = this.snaps.length - HISTORY_LIMIT;
    if (extra > 0) {
      this.snaps.splice(1, extra);
      this.texts.splice(1, extra);
    }
    this.pos = this.snaps.length - 1;
    return true;
  }

  get canUndo(): boolean {
    return this.pos > 0;
  }

  get canRedo(): boolean {
    return this.pos < this.snaps.length - 1;
  }

  get size(): number {
    return this.snaps.length;
  }

  get position(): number {
    return this.pos;
  }

  at(i: number): S {
    return structuredClone(this.snaps[i]);
  }

  current(): S {
    return this.at(this.pos);
  }

  undo(): S | null {
    if (!this.canUndo) return null;
    this.pos--;
    return this.current();
  }

  redo(): S | null {
    if (!this.canRedo) return null;
    this.pos++;
    return this.current();
  }

  /// The first snapshot again, as a new step that can be undone; null when
  /// it is already the current one.
  backToStart(): S | null {
    const first = this.at(0);
    return this.push(first) ? first : null;
  }
}
