import { useEffect, useState } from "react";
import { coverSrc } from "../../pages/content/labels";
import { fileName } from "../../editor/uploads";
import { Button } from "../../components/ui";
import css from "./content.module.css";

export function VideoUploadZone({ video, disabled, onPick }: { video: string | null; disabled?: boolean; onPick(): void }) {
  const [unplayable, setUnplayable] = useState(false);
  useEffect(() => setUnplayable(false), [video]);
  if (!video) {
    return (
      <button type="button" className={css.videoEmpty} disabled={disabled} onClick={onPick}>
        <span>点击选择视频文件</span>
        <span className={css.hint}>MP4 · MOV · AVI · MKV · FLV</span>
      </button>
    );
  }
  const name = fileName(video);
  if (unplayable) {
    return (
      <div className={css.videoZone}>
        <span className={css.fileName}>{name}</span>
        <span className={css.hint}>该格式不支持预览，但不影响发布</span>
        <Button disabled={disabled} onClick={onPick}>
          更换视频
        </Button>
      </div>
    );
  }
  return (
    <div className={css.videoZone}>
      <video
        className={css.player}
        src={coverSrc(video) ?? undefined}
        preload="metadata"
        controls
        data-testid="video-player"
        onError={() => setUnplayable(true)}
      />
      <div className={css.videoBar}>
        <span className={css.fileName}>{name}</span>
        <Button disabled={disabled} onClick={onPick}>
          更换
        </Button>
      </div>
    </div>
  );
}
