// The page's in-memory state (nothing of it survives a restart) and the
// shapes of the back end's replies that the page reads.
import { Ratchet } from "./progress";
import type { ChannelInput } from "./composition";
import type { ProcessingMarks } from "./processing_marks";

export type Phase = "idle" | "analyzing" | "analyzed" | "processing" | "done";
export type Subject = "any" | "deepsky" | "planets" | "sun" | "milkyway";
export type Look = "natural" | "enhanced" | "dramatic";

export interface FrameQuality {
  score: number; sharpness: number; roundness: number; snr: number; background: number;
  trailingPenalty: number; artifactPenalty: number; autoRejected: boolean; issues: string[];
}
export interface FrameMetrics {
  starCount: number; fwhm: number; eccentricity: number; backgroundLevel: number;
  backgroundGradient: number; snr: number; saturatedFraction: number; streakCount: number; longestStreak: number;
}
export interface SessionFrame {
  index: number; fileName: string; path: string;
  meta: { bayerPattern?: string | null } | null;
  metrics: FrameMetrics | null; quality: FrameQuality | null;
  selected: boolean; userOverride: boolean; error: string | null;
}
export interface Target { id: string; name: string; kind: string; confidence: number; source: string }
export interface SessionAnalysis {
  sessionId: string; name: string; frames: SessionFrame[]; target: Target | null;
  totalFiles: number; usableFiles: number; recommendedFrames: number;
  totalExposureSec: number; selectedExposureSec: number; width: number; height: number;
  isColor: boolean; bitDepth: number; telescope: string | null; camera: string | null;
  gain: number | null; sensorTempC: number | null; filter: string | null; dateObs: string | null;
  site: string | null; pixelScaleArcsec: number | null; isPlate: boolean; qualityLabel: string;
  lightPollution: string; calibration: string; lightCount: number; darkCount: number;
  flatCount: number; biasCount: number; warnings: string[]; scopeStacksExcluded: number;
  palettes: string[]; dualBand: boolean; planetLike: boolean; alreadyProcessed: ProcessingMarks | null;
}
export interface SessionResult {
  sessionId: string; framesStacked: number; registrationFailures: number; activeStyle?: Look;
  previews?: Array<{ style: Look; dataUrl: string; thumbDataUrl?: string }>;
}
export interface JobStatus {
  jobId: string; status: string; stage: string; stageLabel: string; progress: number;
  filesProcessed: number; totalFiles: number; message: string | null;
  preview?: string | null; previewFrames?: number | null;
}

export type CalNote = { tone: "good" | "warn" | "bad"; lines: string[] };

export type Dialog =
  | { kind: "discard"; what: string; resolve: (go: boolean) => void }
  | { kind: "mode"; question: "starField" | "planet"; paths: string[]; keep: "deepsky" | "planetary" | null }
  | { kind: "preview"; position: number; fit: boolean }
  | { kind: "compose" }
  | { kind: "mosaic" }
  | { kind: "info"; title: string; body: string }
  | { kind: "defaults"; singleFrame: boolean; dontShow: boolean };

export interface ComposeState {
  paths: string[]; palette: string; rows: ChannelInput[]; align: "stars" | "none";
  message: string | null; running: boolean; jobId: string | null; progress: JobStatus | null;
  /// The id the running inspection was sent with (cancel_job stops it).
  inspectId: string | null;
}
export interface MosaicState {
  panels: string[]; raw: string[]; feather: number; matchLevels: boolean;
  message: string | null; running: boolean; jobId: string | null; progress: JobStatus | null;
}

export interface Progress {
  payload: JobStatus | null;
  jobId: string | null;
  ratchet: Ratchet;
  /// The run step the last event was placed at (-1 before the first).
  step: number;
  startedAt: number;
  planetary: boolean;
}

export const state = {
  phase: "idle" as Phase,
  subject: "any" as Subject,
  analysis: null as SessionAnalysis | null,
  result: null as SessionResult | null,
  previews: {} as Partial<Record<Look, string>>,
  activeLook: "enhanced" as Look,
  selectedFrames: 0,
  selectedExposureSec: 0,
  unsaved: false,
  error: null as string | null,
  /// The page has lost its event stream and is trying to open it again.
  eventsAway: false,
  threads: null as number | null,
  /// Whether Image Enhance has a service to reach (null: not known).
  enhanceService: null as boolean | null,
  version: "",
  progress: null as Progress | null,
  opening: false,
  dialog: null as Dialog | null,
  dropHighlight: null as "deepsky" | "planets" | null,
  // session screen
  sortBy: null as null | "frame" | "quality" | "fwhm" | "stars" | "sky" | "status",
  sortDescending: true,
  showAll: false,
  showUnreadable: false,
  calRole: "darks" as "darks" | "flats" | "bias",
  calBusy: false,
  calNotes: [] as CalNote[],
  flashRole: null as null | "darks" | "flats" | "bias",
  palette: null as string | null,
  dualBand: "natural",
  protectForeground: true,
  disk: null as null | { fits: boolean; requiredBytes: number; availableBytes: number | null; affordableFrames: number },
  diskAskedFor: null as string | null,
  previewCache: new Map<string, string>(),
  previewError: null as string | null,
  compose: null as ComposeState | null,
  mosaic: null as MosaicState | null,
  languageMenuOpen: false,
};

/// Back to the initial session state (the subject and settings stay).
export function resetSession(): void {
  Object.assign(state, {
    analysis: null, result: null, previews: {}, activeLook: "enhanced", selectedFrames: 0,
    selectedExposureSec: 0, unsaved: false, sortBy: null, sortDescending: true, showAll: false,
    showUnreadable: false, calNotes: [], palette: null, dualBand: "natural", protectForeground: true,
    disk: null, diskAskedFor: null, calBusy: false,
  });
}
