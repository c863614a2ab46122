// Topics (#name#) and mentions (@name) in a post's description, and advice on malformed ones.
// Advice only: nothing here blocks a submit or changes the text.

export interface DescriptionAdvice {
  topics: string[];
  mentions: string[];
  warnings: string[];
}

export const UNCLOSED_TOPIC = "发现未闭合的话题标签，请使用 #话题名# 格式（前后各一个 #）";
export const EMPTY_TOPIC = "话题标签中间不能为空，请填写话题名称";
export const BARE_AT = "@ 后面请填写用户名，用户名后加空格结束，如 @小红书 ";
export const MENTION_AT_END = " 后面请加一个空格，再输入其他内容或下一个 @用户";

const TOPIC = /#([^\s#]+)#/g;
const MENTION = /@([^\s，。！？、；：《》【】（）"'@#]+)/g;

export function analyzeDescription(text: string): DescriptionAdvice {
  const spans: [number, number][] = [];
  const topics: string[] = [];
  for (const m of text.matchAll(TOPIC)) {
    if (m[1].trim() === "") continue;
    topics.push(m[1]);
    spans.push([m.index, m.index + m[0].length]);
  }
  const inTopic = (i: number) => spans.some(([a, b]) => i >= a && i < b);

  const warnings: [number, string][] = [];
  const mentions: string[] = [];
  const mentionStarts = new Set<number>();
  for (const m of text.matchAll(MENTION)) {
    if (inTopic(m.index)) continue;
    mentions.push(m[1]);
    mentionStarts.add(m.index);
    if (m.index + m[0].length === text.length) warnings.push([m.index, `@${m[1]}${MENTION_AT_END}`]);
  }

  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (inTopic(i)) continue;
    if (c === "#") {
      const next = text[i + 1];
      if (next === "#") {
        warnings.push([i, EMPTY_TOPIC]);
        i++;
      } else if (next !== undefined && next !== " " && next !== "\n" && next !== "\r") {
        warnings.push([i, UNCLOSED_TOPIC]);
      }
    } else if (c === "@" && !mentionStarts.has(i)) {
      warnings.push([i, BARE_AT]);
    }
  }
  warnings.sort((a, b) => a[0] - b[0]);
  return { topics, mentions, warnings: warnings.map(([, w]) => w) };
}

export function recognisedLines(advice: DescriptionAdvice): string[] {
  const lines: string[] = [];
  if (advice.topics.length > 0) lines.push(`已识别 ${advice.topics.length} 个话题：${advice.topics.join("、")}`);
  if (advice.mentions.length > 0) lines.push(`已识别 ${advice.mentions.length} 个用户：${advice.mentions.join("、")}`);
  return lines;
}
