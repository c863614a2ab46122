declare module "reading-time/lib/reading-time" {
  export default function readingTime(text: string): { text: string; time: number; words: number; minutes: number };
}
