// What the image-text and video commands take: trimmed texts and local paths.
export interface ContentFields {
  title: string;
  desc: string;
  files: string[];
  thumb: string[];
}
