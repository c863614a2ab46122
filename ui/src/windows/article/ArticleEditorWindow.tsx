import { useCallback, useEffect, useState } from "react";
import { errorText, invoke } from "../../bridge";
import { Button, LoadingState } from "../../components/ui";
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
import { useSettingsStore } from "../../stores/settings";
import { ConfirmDialog } from "../../editor/ConfirmDialog";
import { openModelSettings } from "../../editor/assistant/AssistantPanel";
import { setUnsavedEditsCheck, useEditorUi } from "../../editor/ui";
import css from "./article.module.css";

async function loadPost(id: number | null): Promise<Post> {
  let post: Post;
  if (id === null) {
    const draft = useEditorStore.getState().newArticleDraft;
    post = {
      title: draft ? draft.title : UNTITLED,
      content: draft && draft.content.trim() !== "" ? draft.content : SAMPLE_DOCUMENT,
      updatedAt: draft ? draft.updatedAt : Date.now(),
    };
  } else {
    const article = await invoke("get_article", { id });
    const data = article?.publish_data;
    post = {
      title: data?.title || `文章 #${id}`,
      content: data?.markdown ?? "",
      updatedAt: Date.now(),
    };
  }
  return { ...post, content: await withCurrentPort(post.content) };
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

async function prepareSave(id: number | null): Promise<void> {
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
  await invoke("prepare_save_article", {
    tempId: id,
    title: saveTitle(fields.heading, s.post.title),
    desc: saveDescription(fields.paragraph),
    files: fields.files,
    content,
    markdown,
  });
}

// The model settings of the assistant close this window; with unsaved edits they ask first.
function LeaveQuestion() {
  const asked = useEditorUi((s) => s.leaveAsked);
  const answer = (leave: boolean) => {
    useEditorUi.getState().setLeaveAsked(false);
    if (leave) void openModelSettings(undefined, true);
  };
  return (
    <ConfirmDialog
      open={asked}
      title="放弃未保存的修改？"
      description="前往模型设置会关闭此窗口，未保存的修改将丢失。"
      confirmLabel="仍然前往"
      variant="danger"
      onCancel={() => answer(false)}
      onConfirm={() => answer(true)}
    />
  );
}

type Phase = { kind: "loading" } | { kind: "failed"; error: string } | { kind: "ready" };

export default function ArticleEditorWindow({ path = window.location.pathname }: { path?: string }) {
  const id = articleIdFromPath(path);
  const [phase, setPhase] = useState<Phase>({ kind: "loading" });
  const [saving, setSaving] = useState(false);
  const [saveError, setSaveError] = useState<string | null>(null);

  // The window follows the application's theme from its first paint.
  useEffect(() => void useSettingsStore.getState().loadSettings(), []);

  useEffect(() => {
    let gone = false;
    let stopDraft: (() => void) | undefined;
    loadPost(id).then(
      (post) => {
        if (gone) return;
        useEditorStore.getState().replacePost(post);
        setUnsavedEditsCheck(() => flushedPost().content !== post.content);
        if (id === null) stopDraft = followDraft();
        setPhase({ kind: "ready" });
      },
      (e) => !gone && setPhase({ kind: "failed", error: errorText(e) }),
    );
    return () => {
      gone = true;
      stopDraft?.();
      setUnsavedEditsCheck(null);
    };
  }, [id]);

  const save = useCallback(async () => {
    setSaveError(null);
    setSaving(true);
    try {
      await prepareSave(id);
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
    </div>
  );
}
