// The page's own file dialog (the page in a browser) against a scripted
// server: where it starts, what it lists and asks for, what each kind of
// dialog answers, and that an unreadable folder is a sentence, not a failure.
import { afterEach, beforeAll, beforeEach, describe, expect, test } from "vitest";

import { absolutePath, kindOf, listedSize, showFileDialog, sizeText, startFolderBrowser, withFilterExtension, type FileDialogRequest, type FolderListing } from "../src/folder_browser";
import { chooseLanguage } from "../src/i18n_runtime";

const calls: Array<{ command: string; args: Record<string, unknown> }> = [];
const listeners = new Map<string, (payload: unknown) => void>();
let tree: Record<string, FolderListing> = {};
let pending: FileDialogRequest | null = null;

const bridge = {
  kind: "http" as const,
  async call<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
    calls.push({ command, args });
    if (command === "list_folder") {
      const path = args.path as string;
      const listing = tree[path] ?? { folder: path, parent: "/", entries: [], problem: "This folder does not exist.", isFile: false, unnamed: 0, truncated: false };
      const exts = (args.extensions as string[]).map((e) => e.toLowerCase());
      return { ...listing, entries: listing.entries.filter((e) => e.folder || !exts.length || exts.some((x) => e.name.toLowerCase().endsWith(`.${x}`))) } as T;
    }
    if (command === "pending_file_dialog") return pending as T;
    return null as T;
  },
  listen(event: string, handler: (payload: unknown) => void) {
    listeners.set(event, handler);
    return () => listeners.delete(event);
  },
};

const $ = (selector: string) => document.querySelector<HTMLElement>(selector);
const flush = async () => { for (let i = 0; i < 8; i++) await Promise.resolve(); };
const answers = () => calls.filter((c) => c.command === "answer_file_dialog").map((c) => c.args);
const listed = () => [...document.querySelectorAll<HTMLElement>("#folder-browser-entries li")].map((li) => li.dataset.name);

function request(extra: Partial<FileDialogRequest>): FileDialogRequest {
  return { id: 7, action: "openFile", title: null, filters: [], folder: "/home/ann", fileName: null, ...extra };
}

async function typeInto(selector: string, value: string, key = "Enter"): Promise<void> {
  const input = $(selector) as HTMLInputElement;
  input.value = value;
  input.dispatchEvent(new Event("input"));
  input.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true }));
  await flush();
}

beforeAll(() => {
  chooseLanguage("en");
  startFolderBrowser(bridge);
});

beforeEach(() => {
  calls.length = 0;
  tree = {
    "/home/ann": { folder: "/home/ann", parent: "/home", isFile: false, unnamed: 0, truncated: false, problem: null, entries: [
      { name: "M31", folder: true, bytes: 0 }, { name: "a.fits", folder: false, bytes: 16_777_216 },
      { name: "b.FIT", folder: false, bytes: 2880 }, { name: "notes.txt", folder: false, bytes: 12 }] },
    "/home/ann/M31": { folder: "/home/ann/M31", parent: "/home/ann", isFile: false, unnamed: 0, truncated: false, problem: null, entries: [
      { name: "lights", folder: true, bytes: 0 }, { name: "l1.fits", folder: false, bytes: 100 }] },
    "/home": { folder: "/home", parent: "/", isFile: false, unnamed: 0, truncated: false, problem: null, entries: [{ name: "ann", folder: true, bytes: 0 }] },
    "/home/ann/a.fits": { folder: "/home/ann/a.fits", parent: "/home/ann", isFile: true, unnamed: 0, truncated: false, problem: "That is not a folder.", entries: [] },
    "/locked": { folder: "/locked", parent: "/", isFile: false, unnamed: 0, truncated: false, problem: "This folder could not be opened: your account is not allowed to read it.", entries: [] },
  };
});

afterEach(async () => {
  if ($("#folder-browser-cancel")) { $("#folder-browser-cancel")!.click(); await flush(); }
});

test("typed paths become absolute against the folder shown", () => {
  const cases: Array<[string, string, string]> = [
    ["M31", "/home/ann", "/home/ann/M31"],
    ["M31/lights/", "/home/ann", "/home/ann/M31/lights"],
    ["../bob/x.fits", "/home/ann", "/home/bob/x.fits"],
    ["/data//night/./a.fits", "/home/ann", "/data/night/a.fits"],
    ["  out.tif ", "/", "/out.tif"],
    ["..", "/", "/"],
  ];
  for (const [typed, folder, want] of cases) expect(absolutePath(typed, folder), typed).toBe(want);
  expect([sizeText(12), sizeText(2880), sizeText(16_777_216)]).toEqual(["12 B", "2.9 kB", "16.8 MB"]);
  // The dialog lists sizes as the program does elsewhere: bytes / 1048576, "MB".
  expect([listedSize(12), listedSize(2880), listedSize(16_777_216)]).toEqual(["0.0 MB", "0.0 MB", "16.0 MB"]);
  expect([kindOf("a.fits"), kindOf("b.FIT"), kindOf("README"), kindOf(".hidden")]).toEqual(["FITS", "FIT", "", ""]);
});

describe("opening", () => {
  test("a request from the server shows its title and filters, lists the start folder with the first filter, and a picked file answers its path", async () => {
    listeners.get("nightloom://file-dialog")!(request({ title: "Choose calibration frames", filters: [{ name: "FITS", extensions: ["fits", "fit"] }, { name: "Text", extensions: ["txt"] }] }));
    await flush();
    expect($("#folder-browser-title")!.textContent).toBe("Choose calibration frames");
    expect([...document.querySelectorAll("#folder-browser-filter option")].map((o) => o.textContent)).toEqual(["FITS (.fits, .fit)", "Text (.txt)"]);
    expect(calls.find((c) => c.command === "list_folder")!.args).toEqual({ path: "/home/ann", extensions: ["fits", "fit"], hidden: false });
    expect(listed()).toEqual(["M31", "a.fits", "b.FIT"]);
    expect($('[data-name="a.fits"] .size')!.textContent).toBe("16.0 MB");
    expect($('[data-name="a.fits"] .kind')!.textContent).toBe("FITS");
    expect($('[data-name="M31"] .kind')!.textContent).toBe("Folder");
    // The dialog takes the focus, on its path field.
    expect(document.activeElement?.id).toBe("folder-browser-path");
    // A click marks a folder; a double-click opens it.
    const m31 = $('[data-name="M31"] button') as HTMLElement;
    m31.click();
    await flush();
    expect($('[data-name="M31"]')!.classList.contains("selected")).toBe(true);
    expect($('[data-name="M31"] button')).toBe(m31);
    expect(answers()).toEqual([]);
    m31.dispatchEvent(new MouseEvent("dblclick", { bubbles: true }));
    await flush();
    expect(($("#folder-browser-path") as HTMLInputElement).value).toBe("/home/ann/M31");
    // A click marks a file for Open; Enter on it answers it.
    ($('[data-name="l1.fits"] button') as HTMLElement).click();
    await flush();
    expect(answers()).toEqual([]);
    expect(($("#folder-browser-ok") as HTMLButtonElement).disabled).toBe(false);
    ($('[data-name="l1.fits"] button') as HTMLElement).dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
    await flush();
    expect(answers()).toEqual([{ id: 7, paths: ["/home/ann/M31/l1.fits"] }]);
    expect($("#folder-browser")).toBeNull();
  });

  test("letters typed on the list move to the first row they begin, and a double-click on a file answers it", async () => {
    showFileDialog(request({ action: "openFile" }));
    await flush();
    const list = $("#folder-browser-entries")!;
    ($('[data-name="M31"] button') as HTMLElement).focus();
    list.dispatchEvent(new KeyboardEvent("keydown", { key: "b", bubbles: true }));
    expect((document.activeElement as HTMLElement).closest("li")?.dataset.name).toBe("b.FIT");
    expect($('[data-name="b.FIT"]')!.classList.contains("selected")).toBe(true);
    ($('[data-name="a.fits"] button') as HTMLElement).dispatchEvent(new MouseEvent("dblclick", { bubbles: true }));
    await flush();
    expect(answers().at(-1)).toEqual({ id: 7, paths: ["/home/ann/a.fits"] });
  });

  test("another filter lists other files; hidden files are asked for only when shown", async () => {
    showFileDialog(request({ filters: [{ name: "FITS", extensions: ["fits"] }, { name: "Text", extensions: ["txt"] }] }));
    await flush();
    const select = $("#folder-browser-filter") as HTMLSelectElement;
    select.value = "1";
    select.dispatchEvent(new Event("change"));
    await flush();
    expect(listed()).toEqual(["M31", "notes.txt"]);
    ($("#folder-browser-hidden") as HTMLInputElement).click();
    await flush();
    expect(calls.filter((c) => c.command === "list_folder").at(-1)!.args).toEqual({ path: "/home/ann", extensions: ["txt"], hidden: true });
  });

  test("several files are ticked and answered together; a typed file path is answered at once", async () => {
    showFileDialog(request({ action: "openFiles" }));
    await flush();
    expect(($("#folder-browser-ok") as HTMLButtonElement).disabled).toBe(true);
    ($('[data-name="a.fits"] input') as HTMLInputElement).click();
    ($('[data-name="b.FIT"] input') as HTMLInputElement).click();
    await flush();
    $("#folder-browser-ok")!.click();
    await flush();
    expect(answers().at(-1)).toEqual({ id: 7, paths: ["/home/ann/a.fits", "/home/ann/b.FIT"] });

    showFileDialog(request({ id: 8 }));
    await flush();
    await typeInto("#folder-browser-path", "a.fits");
    expect(answers().at(-1)).toEqual({ id: 8, paths: ["/home/ann/a.fits"] });
  });

  test("a folder dialog answers the folder shown, reached by typing; files are shown but cannot be picked", async () => {
    showFileDialog(request({ action: "openFolder", title: "Select Folder" }));
    await flush();
    expect(calls.find((c) => c.command === "list_folder")!.args).toEqual({ path: "/home/ann", extensions: [], hidden: false });
    expect(($('[data-name="a.fits"] button') as HTMLButtonElement).disabled).toBe(true);
    expect($("#folder-browser-ok")!.textContent).toBe("Choose this folder");
    await typeInto("#folder-browser-path", "M31");
    expect(($("#folder-browser-path") as HTMLInputElement).value).toBe("/home/ann/M31");
    // Enter again on the folder shown picks it.
    await typeInto("#folder-browser-path", "/home/ann/M31");
    expect(answers().at(-1)).toEqual({ id: 7, paths: ["/home/ann/M31"] });
  });

  test("several folders are ticked; none ticked answers the folder shown", async () => {
    showFileDialog(request({ action: "openFolders" }));
    await flush();
    ($('[data-name="M31"] input') as HTMLInputElement).click();
    await flush();
    $("#folder-browser-ok")!.click();
    await flush();
    expect(answers().at(-1)).toEqual({ id: 7, paths: ["/home/ann/M31"] });
    showFileDialog(request({ id: 9, action: "openFolders" }));
    await flush();
    $("#folder-browser-ok")!.click();
    await flush();
    expect(answers().at(-1)).toEqual({ id: 9, paths: ["/home/ann"] });
  });
});

describe("what is typed is what is meant", () => {
  test("a folder typed or pasted into the path is the one chosen, not the one listed under it", async () => {
    showFileDialog(request({ action: "openFolder" }));
    await flush();
    const path = $("#folder-browser-path") as HTMLInputElement;
    path.value = "/home/ann/M31";
    path.dispatchEvent(new Event("input"));
    $("#folder-browser-ok")!.click();
    await flush();
    expect(answers().at(-1)).toEqual({ id: 7, paths: ["/home/ann/M31"] });

    // A path that is no folder is shown with its sentence, and nothing is chosen.
    showFileDialog(request({ id: 8, action: "openFolder" }));
    await flush();
    const again = $("#folder-browser-path") as HTMLInputElement;
    again.value = "/home/ann/nowhere";
    again.dispatchEvent(new Event("input"));
    $("#folder-browser-ok")!.click();
    await flush();
    expect(answers().filter((a) => a.id === 8)).toEqual([]);
    expect($("#folder-browser-problem")!.textContent).toBe("This folder does not exist.");
  });

  test("after a folder is opened from the list, typing moves in the folder opened", async () => {
    showFileDialog(request({ action: "openFolder" }));
    await flush();
    const row = $('[data-name="M31"] button') as HTMLElement;
    row.focus();
    row.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
    await flush();
    expect(listed()).toEqual(["lights", "l1.fits"]);
    expect((document.activeElement as HTMLElement).closest("#folder-browser-entries")).not.toBeNull();
    $("#folder-browser-entries")!.dispatchEvent(new KeyboardEvent("keydown", { key: "l", bubbles: true }));
    expect((document.activeElement as HTMLElement).closest("li")?.dataset.name).toBe("lights");
    expect(($("#folder-browser-path") as HTMLInputElement).value).toBe("/home/ann/M31");
  });

  test("a saved file's name ends in the file type chosen", async () => {
    showFileDialog(request({ action: "save", fileName: "x.fits", filters: [{ name: "PNG", extensions: ["png"] }] }));
    await flush();
    await typeInto("#folder-browser-name", "x.fits");
    expect(answers().at(-1)).toEqual({ id: 7, paths: ["/home/ann/x.fits.png"] });
    const cases: Array<[string, string[], string]> = [
      ["/a/x.tif", ["png"], "/a/x.tif.png"], ["/a/x.PNG", ["png"], "/a/x.PNG"], ["/a/x.tiff", ["tif", "tiff"], "/a/x.tiff"],
      ["/a/x", ["jpg", "jpeg"], "/a/x.jpg"], ["/a/x.png", [], "/a/x.png"],
    ];
    for (const [path, extensions, saved] of cases) expect(withFilterExtension(path, { extensions })).toBe(saved);
    expect(withFilterExtension("/a/x", undefined)).toBe("/a/x");
  });
});

describe("saving", () => {
  test("the proposed name is in the name field; Enter answers it in the folder shown; a listed file's name can be taken", async () => {
    showFileDialog(request({ action: "save", fileName: "M42.tif" }));
    await flush();
    expect(document.activeElement?.id).toBe("folder-browser-name");
    expect(($("#folder-browser-name") as HTMLInputElement).value).toBe("M42.tif");
    ($('[data-name="b.FIT"] button') as HTMLElement).click();
    await flush();
    expect(($("#folder-browser-name") as HTMLInputElement).value).toBe("b.FIT");
    expect(answers()).toEqual([]);
    await typeInto("#folder-browser-name", "out/M42 final.tif");
    expect(answers().at(-1)).toEqual({ id: 7, paths: ["/home/ann/out/M42 final.tif"] });
  });
});

describe("failures and the server's rules", () => {
  test("an unreadable folder shows its sentence and the user can go up; Cancel and Escape answer null", async () => {
    showFileDialog(request({ folder: "/locked" }));
    await flush();
    expect($("#folder-browser-problem")!.textContent).toBe("This folder could not be opened: your account is not allowed to read it.");
    expect($("#folder-browser-problem")!.getAttribute("role")).toBe("alert");
    $("#folder-browser-up")!.click();
    await flush();
    expect(($("#folder-browser-path") as HTMLInputElement).value).toBe("/");
    $("#folder-browser-cancel")!.click();
    await flush();
    expect(answers().at(-1)).toEqual({ id: 7, paths: null });

    showFileDialog(request({ id: 11 }));
    await flush();
    $("#folder-browser-path")!.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
    await flush();
    expect(answers().at(-1)).toEqual({ id: 11, paths: null });
  });

  test("a page loaded while a dialog waits shows it", async () => {
    pending = request({ id: 12, title: "Waiting" });
    const events = new Map<string, (p: unknown) => void>();
    startFolderBrowser({ ...bridge, listen: (e: string, h: (p: unknown) => void) => { events.set(e, h); return () => undefined; } });
    await flush();
    pending = null;
    expect($("#folder-browser-title")!.textContent).toBe("Waiting");
  });

  test("Tab stays inside the dialog, and the focus goes back to where it was", async () => {
    const opener = document.createElement("button");
    opener.id = "opener";
    document.body.prepend(opener);
    opener.focus();
    showFileDialog(request({}));
    await flush();
    const ok = $("#folder-browser-cancel")!;
    ok.focus();
    // The last control of the dialog wraps round to its first.
    const { trapTab, focusables } = await import("../src/focus");
    const inside = focusables($("#folder-browser")!);
    inside[inside.length - 1].focus();
    const tab = new KeyboardEvent("keydown", { key: "Tab", bubbles: true, cancelable: true });
    expect(trapTab(tab)).toBe(true);
    expect(document.activeElement).toBe(inside[0]);
    $("#folder-browser-cancel")!.click();
    await flush();
    expect(document.activeElement?.id).toBe("opener");
    opener.remove();
  });
});
