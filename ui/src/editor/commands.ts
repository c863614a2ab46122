// Commands of the editor's files and images and of the non-Markdown content windows.
import type { ContentFields } from "./contentFields";

declare module "../bridge/commands" {
  interface Commands {
    upload_image_bytes_to_daemon: [{ data: string; ext: string }, unknown];
    upload_image_to_daemon: [{ sourcePath: string }, unknown];
    save_image_bytes: [{ data: string; ext: string }, unknown];
    read_text_file_utf8: [{ path: string }, unknown];
    write_text_file_utf8: [{ path: string; content: string }, null];
    read_article_picture: [{ address: string }, unknown];
    article_picture_addresses: [{ markdown: string }, unknown];
    replace_article_pictures: [{ markdown: string; replacements: Record<string, string> }, unknown];
    write_export_picture: [{ folder: string; name: string; data: string }, unknown];
    pandoc_input: [{ filePath: string }, unknown];
    pandoc_output: [{ markdown: string; filePath: string }, unknown];
    create_graph_text: [ContentFields, unknown];
    create_video: [ContentFields, unknown];
    update_article: [ContentFields & { id: number }, unknown];
  }
}
