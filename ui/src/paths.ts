// How the page classifies paths by their extension (the text after the last
// ".", lower-case). A path counts as a folder when its last part holds no ".".

export const VIDEO = ["ser", "avi", "mp4"];
export const RASTER = ["png", "tif", "tiff", "jpg", "jpeg", "sr", "ras", "sun"];
export const FITS = ["fits", "fit", "fts"];
export const XISF = ["xisf"];
export const CAMERA_RAW = [
  "cr2", "cr3", "crw", "nef", "nrw", "arw", "srf", "sr2", "dng", "raf", "orf", "pef", "rw2", "raw", "3fr", "iiq", "mos",
];
export const IMAGE = [...RASTER, ...FITS, ...XISF, ...CAMERA_RAW];
export const FRAMES_FILTER = [...FITS, ...XISF, ...CAMERA_RAW, ...RASTER];
export const PANEL_EXTENSIONS = ["fits", "fit", "fts", "xisf", "tif", "tiff", "png"];

export function baseName(path: string): string {
  const parts = path.split(/[\\/]/);
  return parts[parts.length - 1] ?? path;
}

export function extension(path: string): string {
  const name = baseName(path);
  const dot = name.lastIndexOf(".");
  return dot < 0 ? "" : name.slice(dot + 1).toLowerCase();
}

export function isFolder(path: string): boolean {
  return !baseName(path).includes(".");
}

export const isVideo = (p: string) => !isFolder(p) && VIDEO.includes(extension(p));
export const isImage = (p: string) => !isFolder(p) && IMAGE.includes(extension(p));
export const isRaster = (p: string) => !isFolder(p) && RASTER.includes(extension(p));
export const isFitsOrXisf = (p: string) => [...FITS, ...XISF].includes(extension(p));
