import { useCallback, useEffect, useRef, useState } from "react";
import { errorText, invoke, type ArticleDetail } from "../../bridge";
import { onCloseRequested, destroyOwnWindow } from "../../bridge/window";
import { Button, LoadingState, toast } from "../../components/ui";
import { PandocInstallGuide } from "../../components/pandoc-install-guide";
import { MarkdownEditor } from "../../pages/editor/EditorPage";
import { useEditorStore, type Post } from "../../editor/store";
import { SAMPLE_DOCUMENT } from "../../editor/sample";
import { buildArticleHtml, findPreviewElement } from "../../editor/export";
import { withCurrentPort } from "../../editor/loopback";
import {
  articleIdFromPath,
  EXPORT_EMPTY,
  extractSaveFields,
  saveDescription,
  saveTitle,
  UNTITLED,
} from "./save";
import { flushedPost, flushedRender, RENDER_FAILED } from "../../editor/rendered";
import { ConfirmDialog } from "../../editor/ConfirmDialog";
import { openModelSettings } from "../../editor/assistant/AssistantPanel";
import { setUnsavedEditsCheck, useEditorUi } from "../../editor/ui";
import css from "./article.module.css";

const storedTitleOf = (article: ArticleDetail | null) => article?.publish_data?.title?.trim() ?? "";

// The post, and the title the article was last saved with ("" for a new article or one without).
async function loadPost(id: number | null): Promise<{ post: Post; storedTitle: string }> {
  let post: Post;
  let storedTitle = "";
  if (id === null) {
    await useEditorStore.getState().draftsLoaded();
    const draft = useEditorStore.getState().newArticleDraft;
    post = {
      title: draft ? draft.title : UNTITLED,
      content: draft && draft.content.trim() !== "" ? draft.content : SAMPLE_DOCUMENT,
      updatedAt: draft ? draft.updatedAt : Date.now(),
    };
  } else {
    const article = await invoke("get_article", { id });
    const data = article?.publish_data;
    storedTitle = storedTitleOf(article);
    post = {
      title: data?.title || `文章 #${id}`,
      content: data?.markdown ?? "",
      updatedAt: Date.now(),
    };
  }
  return { post: { ...post, content: await withCurrentPort(post.content) }, storedTitle };
}

// The new-article window keeps its text as a draft that outlives the window and every save.
function followDraft(): () => void {
  return useEditorStore.subscribe((now, before) => {
    const { title, content, updatedAt } = now.post;
    if (title !== before.post.title || content !== before.post.content) {
      now.setNewArticleDraft({ title, content, updatedAt });
    }
  });
}

// The save-article window closes this window once it has saved what this window handed it.
const SAVE_WINDOW_LABEL = "save-article";

// Returns the Markdown handed to the save.
async function prepareSave(id: number | null, storedTitle: string): Promise<string> {
  const { markdown, html } = await flushedRender();
  if (markdown.trim() === "") throw RENDER_FAILED;
  const s = useEditorStore.getState();
  const content = buildArticleHtml({
    preview: findPreviewElement(),
    output: html,
    customCss: s.customCss,
    primaryColor: s.primaryColor,
  });
  if (content.trim() === "") throw EXPORT_EMPTY;
  const fields = extractSaveFields(content);
  const reply = await invoke("prepare_save_article", {
    tempId: id,
    title: saveTitle(storedTitle, fields.heading, s.post.title),
    desc: saveDescription(fields.paragraph),
    files: fields.files,
    content,
    markdown,
  });
  tellRemovedPictures(reply?.removedPictures ?? 0);
  return markdown;
}

// The daemon is not handed a picture the application refuses to read; the user hears of it once.
function tellRemovedPictures(count: number): void {
  if (count > 0) toast.warning(`${count} 张图片无法读取，已从保存的内容中移除`);
}

// The question before this window goes with unsaved edits.
function DiscardQuestion(props: { open: boolean; description: string; confirmLabel: string; onAnswer(go: boolean): void }) {
  return (
    <ConfirmDialog
      open={props.open}
      title="放弃未保存的修改？"
      description={props.description}
      confirmLabel={props.confirmLabel}
      variant="danger"
      onCancel={() => props.onAnswer(false)}
      onConfirm={() => props.onAnswer(true)}
    />
  );
}

// The model settings of the assistant close this window; with unsaved edits they ask first.
function LeaveQuestion() {
  const asked = useEditorUi((s) => s.leaveAsked);
  return (
    <DiscardQuestion
      open={asked}
      description="前往模型设置会关闭此窗口，未保存的修改将丢失。"
      confirmLabel="仍然前往"
      onAnswer={(leave) => {
        useEditorUi.getState().setLeaveAsked(false);
        if (leave) void openModelSettings(undefined, true);
      }}
    />
  );
}

type Phase = { kind: "loading" } | { kind: "failed"; error: string } | { kind: "ready" };

export default function ArticleEditorWindow({ path = window.location.pathname }: { path?: string }) {
  const id = articleIdFromPath(path);
  const [phase, setPhase] = useState<Phase>({ kind: "loading" });
  const [saving, setSaving] = useState(false);
  const [saveError, setSaveError] = useState<string | null>(null);
  const [closeAsked, setCloseAsked] = useState(false);
  // The text as it was last saved (at first, as loaded), and the text handed to a save that the
  // save-article window has not finished yet.
  const saved = useRef<string | null>(null);
  const handedToSave = useRef<string | null>(null);
  const storedTitle = useRef("");

  useEffect(() => {
    let gone = false;
    let stopDraft: (() => void) | undefined;
    // A new article keeps every edit as its draft, so only an existing article can lose some.
    // Reading the text flushes the source pane's last keystrokes first.
    const unsaved = () => {
      const content = flushedPost().content;
      return id !== null && saved.current !== null && content !== saved.current;
    };
    const stopClose = onCloseRequested((request) => {
      if (request.by === SAVE_WINDOW_LABEL && handedToSave.current !== null) {
        saved.current = handedToSave.current;
        handedToSave.current = null;
        // The draft became an article: the next new article starts afresh.
        if (id === null && flushedPost().content === saved.current) {
          useEditorStore.getState().setNewArticleDraft(null);
        }
      }
      if (unsaved()) {
        request.preventDefault();
        setCloseAsked(true);
        // The window stays after its save: the next save starts from the title just chosen.
        if (request.by === SAVE_WINDOW_LABEL && id !== null) {
          invoke("get_article", { id }).then((a) => !gone && (storedTitle.current = storedTitleOf(a)), () => undefined);
        }
      }
    });
    loadPost(id).then(
      ({ post, storedTitle: title }) => {
        if (gone) return;
        storedTitle.current = title;
        useEditorStore.getState().replacePost(post);
        saved.current = post.content;
        setUnsavedEditsCheck(unsaved);
        if (id === null) stopDraft = followDraft();
        setPhase({ kind: "ready" });
      },
      (e) => !gone && setPhase({ kind: "failed", error: errorText(e) }),
    );
    return () => {
      gone = true;
      stopDraft?.();
      stopClose();
      setUnsavedEditsCheck(null);
    };
  }, [id]);

  const save = useCallback(async () => {
    setSaveError(null);
    setSaving(true);
    try {
      handedToSave.current = await prepareSave(id, storedTitle.current);
    } catch (e) {
      setSaveError(errorText(e));
    } finally {
      setSaving(false);
    }
  }, [id]);

  if (phase.kind === "loading") return <LoadingState>加载文章中…</LoadingState>;
  if (phase.kind === "failed") {
    return (
      <div className={css.failed} role="alert">
        <h2>文章加载失败</h2>
        <p>{phase.error}</p>
        <Button onClick={() => void invoke("plugin:window|close").catch(() => undefined)}>关闭窗口</Button>
      </div>
    );
  }
  return (
    <div className={css.window}>
      <header className={css.header}>
        <h1 className={css.title}>
          {id === null ? "新建文章" : `编辑文章 #${id}`}
          {saveError && <span className={css.error} role="alert">{` · ${saveError}`}</span>}
        </h1>
        <Button variant="primary" disabled={saving} onClick={() => void save()}>
          {saving ? "保存中…" : "保存"}
        </Button>
      </header>
      <div className={css.body}>
        <MarkdownEditor />
      </div>
      <PandocInstallGuide />
      <LeaveQuestion />
      <DiscardQuestion
        open={closeAsked}
        description="关闭此窗口后，未保存的修改将丢失。"
        confirmLabel="仍然关闭"
        onAnswer={(close) => {
          setCloseAsked(false);
          if (close) void destroyOwnWindow();
        }}
      />
    </div>
  );
}
