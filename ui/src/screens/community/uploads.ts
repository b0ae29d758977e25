// Pictures and videos picked in the post editor: read as data URLs and handed
// to the core, which re-encodes a picture and checks a video before sending
// either to the back end. The answer becomes an attachment of the draft.
import { readDataUrl } from "../../components";
import type { Core } from "../../ipc/query";
import type { DraftAttachment } from "./draft";
import { asRecord, asText } from "./types";

export type UploadKind = "image" | "video";

export const VIDEO_MAX_BYTES = 52_428_800;
export const VIDEO_TOO_LARGE = "동영상은 50MB 이하만 올릴 수 있습니다";
export const UPLOAD_WITHOUT_ADDRESS = "업로드한 파일의 주소를 받지 못했습니다";
export const VIDEO_ACCEPT = "video/mp4,video/webm,video/quicktime,.mp4,.webm,.mov";

/**
 * Uploads one picked file and returns its attachment: an image as "image", a
 * video as "file" (the kinds a post accepts) with its video type. Rejects
 * with the text to show; a video over 50 MB is refused before it is read.
 * Run by a change: the file is read as its local work, so nothing read under
 * one account goes under the next.
 */
export async function uploadAttachment(core: Core, kind: UploadKind, file: File): Promise<DraftAttachment> {
  if (kind === "video" && file.size > VIDEO_MAX_BYTES) throw VIDEO_TOO_LARGE;
  const dataUrl = await core.local(() => readDataUrl(file));
  const reply =
    kind === "image"
      ? await core.invoke("community_image_upload", { imageDataUrl: dataUrl })
      : await core.invoke("community_video_upload", { videoDataUrl: dataUrl });
  const r = asRecord(reply);
  const url = asText(r?.url);
  if (!url) throw UPLOAD_WITHOUT_ADDRESS;
  const item: DraftAttachment = { type: kind === "image" ? "image" : "file", url, label: "" };
  if (asText(r?.mimeType)) item.mimeType = asText(r?.mimeType);
  if (typeof r?.sizeBytes === "number" && Number.isInteger(r.sizeBytes)) item.sizeBytes = r.sizeBytes;
  return item;
}
