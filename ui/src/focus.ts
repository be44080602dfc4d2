// Keyboard focus across the page's rebuilds and dialogs.
//
// The page rebuilds its views from state, which would drop the focus to the
// document each time. `markFocus` notes where the focus is before a rebuild
// (the element's id, else its place among the focusable elements of its
// dialog or of the page, with its text) and `settleFocus` puts it back
// afterwards, with three rules on top:
//   - a dialog (any open `[role=dialog]`, the last one on top) takes the
//     focus when it appears: its `[data-autofocus]` control, else its primary
//     button, else its first control that is not Close, else itself;
//   - when that dialog goes, the focus goes back to where it was before;
//   - a new screen puts the focus on its main action when it names one
//     (`[data-autofocus]`), else on its first heading (or first control);
//   - focus that would fall to the document goes to the screen's entry.
// `trapTab` keeps Tab and Shift+Tab inside the dialog on top, so nothing
// behind a dialog or the progress card can be reached.
// Dialogs that live outside the rebuilt views (`takeFocus` and
// `giveBackFocus`) note and give back the focus themselves.

const FOCUSABLE = [
  "a[href]", "button:not([disabled])", "input:not([disabled]):not([type=hidden])", "select:not([disabled])",
  "textarea:not([disabled])", "[tabindex]:not([tabindex='-1'])",
].join(",");

function visible(el: HTMLElement): boolean {
  if (el.hidden || el.closest("[hidden]")) return false;
  return !el.closest("[inert]");
}

/// The focusable elements inside `container`, in document order.
export function focusables(container: ParentNode): HTMLElement[] {
  return [...container.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(visible);
}

/// The dialog on top: the last open `[role=dialog]` of the document.
export function topDialog(doc: Document = document): HTMLElement | null {
  const all = [...doc.querySelectorAll<HTMLElement>("[role=dialog]")].filter(visible);
  return all.length ? all[all.length - 1] : null;
}

/// Where the focus is, well enough to find the same control after a rebuild.
export interface FocusMark {
  id: string;
  dialog: string | null;  ///< the id of the dialog it was in
  index: number;          ///< among the focusables of that dialog, or of the page
  text: string;
}

function scopeOf(el: Element): HTMLElement | null {
  return el.closest<HTMLElement>("[role=dialog]");
}

export function markFocus(doc: Document = document): FocusMark | null {
  const el = doc.activeElement as HTMLElement | null;
  if (!el || el === doc.body || !el.isConnected) return null;
  const scope = scopeOf(el);
  const list = focusables(scope ?? doc.body);
  return { id: el.id, dialog: scope?.id ?? null, index: list.indexOf(el), text: (el.textContent ?? "").trim() };
}

function find(mark: FocusMark, doc: Document): HTMLElement | null {
  if (mark.id) {
    const byId = doc.getElementById(mark.id);
    if (byId && focusables(byId.parentElement ?? doc.body).includes(byId)) return byId;
  }
  const scope = mark.dialog ? doc.getElementById(mark.dialog) : null;
  if (mark.dialog && !scope) return null;
  const list = focusables(scope ?? doc.body).filter((e) => !mark.dialog ? !scopeOf(e) : true);
  const same = list[mark.index];
  if (same && (same.textContent ?? "").trim() === mark.text) return same;
  return list.find((e) => mark.text !== "" && (e.textContent ?? "").trim() === mark.text) ?? same ?? null;
}

/// The control a dialog gives the focus to when it appears.
export function dialogEntry(dialog: HTMLElement): HTMLElement {
  const auto = dialog.querySelector<HTMLElement>("[data-autofocus]");
  if (auto && focusables(dialog).includes(auto)) return auto;
  const list = focusables(dialog);
  const primary = list.find((e) => e.classList.contains("primary"));
  if (primary) return primary;
  const first = list.find((e) => !e.classList.contains("close"));
  if (first) return first;
  if (list.length) return list[0];
  if (!dialog.hasAttribute("tabindex")) dialog.setAttribute("tabindex", "-1");
  return dialog;
}

/// A screen's own choice (`[data-autofocus]`, its one main action), else its
/// first heading (made focusable for the purpose), else its first control.
export function screenEntry(screen: HTMLElement): HTMLElement | null {
  return screenCandidates(screen)[0] ?? null;
}

function screenCandidates(screen: HTMLElement): HTMLElement[] {
  const controls = focusables(screen);
  const chosen = [...screen.querySelectorAll<HTMLElement>("[data-autofocus]")].filter((e) => controls.includes(e));
  const headings = [...screen.querySelectorAll<HTMLElement>("h1, h2, h3")].filter(visible);
  for (const h of headings) if (!h.hasAttribute("tabindex")) h.setAttribute("tabindex", "-1");
  return [...chosen, ...headings, ...controls];
}

/// Focuses the screen's entry; one that cannot take the focus (not shown)
/// gives way to the next candidate. Answers whether one took it.
export function enterScreen(screen: HTMLElement, options?: FocusOptions): boolean {
  const doc = screen.ownerDocument;
  for (const candidate of screenCandidates(screen)) {
    candidate.focus(options);
    if (doc.activeElement === candidate) return true;
  }
  return false;
}

/// The dialogs that were open, each with the focus from before it opened.
const openers = new Map<string, FocusMark | null>();

/// A control that had the focus and was disabled by a rebuild (a button
/// whose work is running): it takes the focus back as soon as it can, or
/// is what the dialog its work opens gives the focus back to. Meanwhile
/// the focus goes nowhere else.
let parked: FocusMark | null = null;

function isDisabled(el: HTMLElement | null): boolean {
  return !!el && (el as HTMLButtonElement).disabled === true;
}

/// After a rebuild of `screen` (the main area): puts the focus where the
/// rules above say. `before` is the mark taken before the rebuild;
/// `newScreen` says that the screen changed.
export function settleFocus(before: FocusMark | null, screen: HTMLElement | null, newScreen: boolean, doc: Document = document): void {
  if (before?.id && !before.dialog && isDisabled(doc.getElementById(before.id))) {
    parked = before;
    before = null;
  }
  const dialogs = [...doc.querySelectorAll<HTMLElement>("[role=dialog]")].filter(visible);
  const ids = new Set(dialogs.map((d) => d.id).filter(Boolean));
  // Dialogs that closed give the focus back to where it was before them.
  let giveBack: FocusMark | null | undefined;
  for (const [id, mark] of [...openers]) {
    if (!ids.has(id)) {
      openers.delete(id);
      giveBack = mark;
    }
  }
  const top = dialogs.length ? dialogs[dialogs.length - 1] : null;
  if (top) {
    const fresh = !!top.id && !openers.has(top.id);
    if (top.id && fresh) {
      openers.set(top.id, before && before.dialog !== top.id ? before : parked);
      parked = null;
    }
    if (!fresh && before?.dialog === top.id) {
      const again = find(before, doc);
      if (again && top.contains(again)) { again.focus(); return; }
    }
    if (!top.contains(doc.activeElement)) dialogEntry(top).focus();
    return;
  }
  if (newScreen && screen) {
    parked = null;
    enterScreen(screen);
    return;
  }
  if (parked) {
    const again = doc.getElementById(parked.id);
    if (again && !isDisabled(again) && focusables(again.parentElement ?? doc.body).includes(again)) {
      parked = null;
      again.focus();
      return;
    }
    if (again) return;  // its work still runs
    parked = null;
  }
  const mark = giveBack !== undefined ? giveBack : before;
  const el = mark ? find(mark, doc) : null;
  if (el) {
    if (el !== doc.activeElement) el.focus();
    return;
  }
  // The control is gone with the rebuild (or with the dialog that closed):
  // the screen's entry, rather than the document, takes the focus.
  const lost = !doc.activeElement || doc.activeElement === doc.body;
  // Without scrolling: a click on something that takes no focus must not
  // move the view at the next rebuild.
  if (screen && lost) enterScreen(screen, { preventScroll: true });
}

/// Keeps Tab inside the dialog on top. Answers true when it moved the focus.
export function trapTab(e: KeyboardEvent, doc: Document = document): boolean {
  if (e.key !== "Tab") return false;
  const top = topDialog(doc);
  if (!top) return false;
  const list = focusables(top);
  if (!list.length) {
    e.preventDefault();
    dialogEntry(top).focus();
    return true;
  }
  const at = list.indexOf(doc.activeElement as HTMLElement);
  let next: HTMLElement | null = null;
  if (at < 0) next = e.shiftKey ? list[list.length - 1] : list[0];
  else if (e.shiftKey && at === 0) next = list[list.length - 1];
  else if (!e.shiftKey && at === list.length - 1) next = list[0];
  if (!next) return false;
  e.preventDefault();
  next.focus();
  return true;
}

const taken: Array<HTMLElement | null> = [];

/// A dialog outside the rebuilt views opens: notes the focus to give back.
export function takeFocus(doc: Document = document): void {
  const el = doc.activeElement as HTMLElement | null;
  taken.push(el && el !== doc.body ? el : null);
}

/// That dialog closed: the focus goes back to the control it came from when
/// it is still there (or a rebuilt control of its id; one disabled while its
/// work runs takes the focus once it is enabled again), else to the dialog
/// now on top, else to the page's first heading.
export function giveBackFocus(doc: Document = document): void {
  const el = taken.pop() ?? null;
  if (el && el.isConnected) { el.focus(); return; }
  // Rebuilt while the dialog was open: the control of the same id, when the
  // rebuild kept one that can take the focus.
  const again = el?.id ? doc.getElementById(el.id) : null;
  if (again && !isDisabled(again) && focusables(again.parentElement ?? doc).includes(again)) { again.focus(); return; }
  if (again && isDisabled(again)) {
    parked = { id: again.id, dialog: null, index: -1, text: (again.textContent ?? "").trim() };
    return;
  }
  const top = topDialog(doc);
  if (top) { dialogEntry(top).focus(); return; }
  const main = doc.querySelector<HTMLElement>("main");
  if (main) enterScreen(main);
}
