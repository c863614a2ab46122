import { useEffect } from "react";
import { FileText, Images, Video } from "lucide-react";
import type { Platform } from "../../bridge";
import { PlatformIcon } from "../../components/account-filter";
import { PLATFORM_IN_DEVELOPMENT, PLATFORM_SUPPORTED, usePlatformStore } from "../../stores/platforms";
import css from "./accounts.module.css";

export const CARD_STAGGER_MS = 40;

const FALLBACK_NAMES: Record<string, string> = {
  wechat: "微信公众号",
  weibo: "微博",
  xiaohongshu: "小红书",
  douyin: "抖音",
  bilibili: "B站",
  zhihu: "知乎",
  toutiao: "今日头条",
  jianshu: "简书",
  csdn: "CSDN",
  juejin: "掘金",
};

export function platformName(p: Platform): string {
  if (p.name) return p.name;
  if (p.plat_type && Object.hasOwn(FALLBACK_NAMES, p.plat_type)) return FALLBACK_NAMES[p.plat_type];
  return "未知平台";
}

function PlatformCard({ platform, index }: { platform: Platform; index: number }) {
  const supported = platform.status === PLATFORM_SUPPORTED;
  const name = platformName(platform);
  const kinds = [
    platform.article === true && (
      <span key="a">
        <FileText size={12} aria-hidden />
        文章
      </span>
    ),
    platform.graph_text === true && (
      <span key="g">
        <Images size={12} aria-hidden />
        图文
      </span>
    ),
    platform.video === true && (
      <span key="v">
        <Video size={12} aria-hidden />
        视频
      </span>
    ),
  ].filter(Boolean);
  return (
    <article className={`${css.platformCard} ${supported ? "" : css.dim}`} style={{ animationDelay: `${index * CARD_STAGGER_MS}ms` }} aria-label={name}>
      <div className={css.titleRow}>
        <span className={css.icon32}>{platform.icon ? <PlatformIcon icon={platform.icon} /> : name.charAt(0)}</span>
        <strong>{name}</strong>
        {platform.status === PLATFORM_IN_DEVELOPMENT && <span className={css.badge}>开发中</span>}
      </div>
      {supported && kinds.length > 0 && <div className={css.kinds}>{kinds}</div>}
    </article>
  );
}

export default function PlatformsPage() {
  const { list, isLoading, error } = usePlatformStore();
  useEffect(() => {
    void usePlatformStore.getState().fetchPlatforms();
  }, []);
  const supported = list.filter((p) => p.status === PLATFORM_SUPPORTED);
  const developing = list.filter((p) => p.status === PLATFORM_IN_DEVELOPMENT);

  return (
    <div className={css.page}>
      <header className={css.header}>
        <h1>平台概览</h1>
        {!isLoading && list.length > 0 && <span className={css.headerCount}>共 {list.length} 个平台</span>}
      </header>
      {error && (
        <div className={css.banner} role="alert">
          {error}
        </div>
      )}
      {isLoading ? (
        <div className={css.platformGridLoading} aria-busy>
          {Array.from({ length: 6 }, (_, i) => (
            <div key={i} className={css.placeholder} />
          ))}
        </div>
      ) : (
        <>
          {supported.length > 0 && (
            <section className={css.group} aria-label="已支持">
              <h2>
                已支持 <span className={css.headerCount}>{supported.length}</span>
              </h2>
              <div className={css.platformGrid}>
                {supported.map((p, i) => (
                  <PlatformCard key={p.id ?? `s${i}`} platform={p} index={i} />
                ))}
              </div>
            </section>
          )}
          {developing.length > 0 && (
            <section className={css.group} aria-label="开发中">
              <h2>
                开发中 <span className={css.headerCount}>{developing.length}</span>
              </h2>
              <div className={css.platformGrid}>
                {developing.map((p, i) => (
                  <PlatformCard key={p.id ?? `d${i}`} platform={p} index={supported.length + i} />
                ))}
              </div>
            </section>
          )}
          {!error && list.length === 0 && <p className={css.hint}>暂无平台数据</p>}
        </>
      )}
    </div>
  );
}
