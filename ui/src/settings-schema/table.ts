// Every platform's publish-setting fields by `plat_type`, and the schema of any other platform.
import { OMTENCENT_ARTICLE_CATEGORIES, OMTENCENT_VIDEO_CATEGORIES, SINA_VIDEO_CATEGORIES } from "./categoryLists";
import { SECTION_LABELS, type CascadingOption, type SectionKey, type SettingField, type SettingOption, type SettingSection } from "./types";

type Extra = Pick<SettingField, "description" | "placeholder" | "required">;

const text = (key: string, label: string, extra: Extra = {}): SettingField => ({ key, label, type: "text", ...extra });
const password = (key: string, label: string, extra: Extra = {}): SettingField => ({ key, label, type: "password", ...extra });
const textarea = (key: string, label: string, extra: Extra = {}): SettingField => ({ key, label, type: "textarea", ...extra });
const number = (key: string, label: string, defaultValue?: number, extra: Extra = {}): SettingField => ({
  key,
  label,
  type: "number",
  ...(defaultValue === undefined ? {} : { defaultValue }),
  ...extra,
});
const bool = (key: string, label: string, defaultValue?: boolean, extra: Extra = {}): SettingField => ({
  key,
  label,
  type: "boolean",
  ...(defaultValue === undefined ? {} : { defaultValue }),
  ...extra,
});
const select = (
  key: string,
  label: string,
  defaultValue: number | string | undefined,
  options: SettingOption[],
  extra: Extra = {},
): SettingField => ({
  key,
  label,
  type: "select",
  ...(defaultValue === undefined ? {} : { defaultValue }),
  options,
  ...extra,
});
const cascading = (key: string, label: string, cascadingOptions: CascadingOption[], extra: Extra = {}): SettingField => ({
  key,
  label,
  type: "cascading-select",
  cascadingOptions,
  ...extra,
});

// Options from value/label pairs, in order.
const opts = (...pairs: [number | string, string][]): SettingOption[] => pairs.map(([value, label]) => ({ value, label }));
// Options whose values are their labels.
const named = (labels: string[]): SettingOption[] => labels.map((l) => ({ value: l, label: l }));
const tree = (entries: [string, string[]][]): CascadingOption[] =>
  entries.map(([label, children]) => ({ label, children: children.map((c) => ({ label: c })) }));
const leaves = (labels: string[]): CascadingOption[] => labels.map((label) => ({ label }));

const section = (key: SectionKey, fields: SettingField[]): SettingSection => ({ key, label: SECTION_LABELS[key], fields });

const collection = (description = "合集需已在平台创建") => text("collection", "合集", { description });
const location = () => text("location", "位置", { description: "填写地点，将选择平台搜索到的第一个结果" });
const music = () => text("music", "背景音乐", { description: "仅图文生效" });
const several = "多个用 / 分隔";

export const DEFAULT_SCHEMA: SettingSection[] = [
  section("common", [
    text("api_endpoint", "API端点", { description: "平台 API 的基础地址" }),
    password("api_key", "API密钥", { description: "用于身份验证的 API 密钥" }),
    number("timeout", "超时时间(秒)", 30, { description: "请求超时时间，单位秒" }),
  ]),
];

const lookScope3 = (second: string) => select("lookScope", "可见范围", 0, opts([0, "公开"], [1, second], [2, "自己"]));
const sinaLookScope = () => select("lookScope", "可见范围", 0, opts([0, "公开"], [1, "粉丝"], [2, "好友圈"], [3, "自己"], [4, "群可见"]));
const sinaSource = () =>
  select("source", "内容声明", 0, opts([0, "不声明"], [1, "内容由AI生成"], [2, "内容为虚构演绎"], [3, "内容为自主创作"], [4, "内容为转载"]));
const toutiaoSource = () =>
  select("source", "作品声明", 0, opts([0, "不声明"], [1, "取材网络"], [3, "个人观点，仅供参考"], [4, "引用AI"], [5, "虚构演绎，故事经历"]));
const starter = () => bool("starter", "首发", false, { description: "仅在本平台首发，72 小时内有效" });

export const PLATFORM_SETTING_SCHEMAS: Record<string, SettingSection[]> = {
  wechat: [
    section("common", [
      text("author", "作者", { description: "文章显示的作者名" }),
      text("link", "原文链接", { description: "「阅读原文」指向的地址" }),
      select(
        "source",
        "创作来源",
        7,
        opts(
          [1, "内容由AI生成"],
          [2, "素材来源官方媒体/网络新闻"],
          [3, "内容剧情演绎，仅供娱乐"],
          [4, "个人观点，仅供参考"],
          [5, "健康医疗分享，仅供参考"],
          [6, "投资观点，仅供参考"],
          [7, "无需声明"],
        ),
      ),
      select("publishType", "发布方式", "mass", opts(["mass", "群发"], ["publish", "发布"])),
      collection("合集需已在公众号创建"),
      bool("leave", "开启留言", true),
      bool("origin", "声明原创", false),
      bool("reprint", "允许快捷转载", false),
    ]),
  ],
  douyin: [
    section("common", [
      select(
        "source",
        "自主声明",
        0,
        opts(
          [1, "内容由AI生成"],
          [2, "内容为个人观点或见解"],
          [3, "内容为转载信息"],
          [4, "内容含营销推广信息"],
          [5, "虚构演绎，仅供娱乐"],
          [6, "危险行为，请勿模仿"],
          [7, "可能引人不适"],
          [8, "无需添加自主声明"],
        ),
        { required: true },
      ),
      text("activity", "活动", { description: `参与的平台活动，${several}` }),
      collection(),
      cascading("label", "标签类型", leaves(["位置", "影视演艺", "小程序", "标记万物"])),
      text("location", "标签内容", { description: "将选择平台搜索到的第一个结果" }),
      text("hotspot", "关联热点", { description: "将选择平台搜索到的第一个结果" }),
      bool("allowSave", "允许他人保存", true),
      lookScope3("好友"),
    ]),
    section("gt", [music()]),
  ],
  xiaohongshu: [
    section("common", [
      location(),
      collection(),
      text("group", "关联群聊", { description: "群聊需已存在" }),
      bool("origin", "声明原创", true),
      select(
        "source",
        "创作声明",
        0,
        opts([0, "不声明"], [1, "虚构演绎，仅供娱乐"], [2, "笔记含AI合成内容"], [3, "已在正文中自主标注"], [4, "自主拍摄"], [5, "来源转载"]),
      ),
      text("reprint", "转载来源", { description: "仅在创作声明为「来源转载」时使用" }),
      lookScope3("互关好友"),
    ]),
  ],
  acfun: [
    section("common", [bool("origin", "原创", true, { description: "开启为原创，关闭为转载" })]),
    section("article", [
      cascading(
        "classify",
        "文章分区",
        tree([
          ["动漫", ["动漫杂谈", "漫画文学", "原创画作", "美图转载", "COS·潮玩"]],
          ["生活", ["爽文", "吐槽", "日常分享", "情感", "杂谈", "新人报道"]],
          ["资讯", ["娱乐体育", "新闻资讯", "自媒体专栏"]],
          ["游戏", ["游戏杂谈", "原神", "英雄联盟", "手机游戏"]],
          ["广而告之", ["广告", "好物分享"]],
        ]),
        { required: true },
      ),
      text("labels", "标签", { description: `${several}，最多 6 个` }),
    ]),
    section("video", [
      cascading(
        "classify",
        "视频分区",
        tree([
          ["动画", ["短片·手书·配音", "特摄", "COSPLAY·声优", "动画资讯", "虚拟偶像", "MMD·3D", "MAD·AMV", "动画综合", "番剧二创"]],
          ["音乐", ["治愈系", "Vocaloid", "原创·翻唱", "演奏·乐器", "综合音乐", "音乐选集·电台"]],
          ["舞蹈·偶像", ["颜值", "偶像", "宅舞", "综合舞蹈", "中国舞"]],
          ["游戏", ["王者荣耀", "和平精英", "英雄联盟", "我的世界", "手机游戏", "第五人格", "电子竞技", "网络游戏", "主机单机", "桌游卡牌"]],
          ["娱乐", ["鬼畜", "明星", "搞笑"]],
          ["生活", ["生活日常", "萌宠", "美食", "旅行", "美妆·造型", "手工·绘画"]],
          ["科技", ["手办模玩", "科技制造", "数码家电", "汽车", "广告", "演讲·公开课", "人文科普"]],
          ["影视", ["影视混剪", "预告·花絮", "电影杂谈", "追剧社", "综艺Show", "纪录片·短片"]],
          ["体育", ["极限·竞速", "足球", "篮球", "综合体育", "搏击·健身"]],
          ["番剧", ["剧场动画", "TV动画", "国产动画"]],
          ["鱼塘", ["新鲜事&正能量", "历史", "国防军事", "普法安全"]],
        ]),
        { required: true },
      ),
      text("reprint", "转载来源", { description: "仅在视频声明为转载时使用" }),
      textarea("dynamic", "粉丝动态", { description: "随视频发布的动态内容" }),
    ]),
  ],
  baijiahao: [
    section("common", [
      text("activity", "活动", { description: "只能填写一个活动" }),
      bool("byAI", "AI 创作声明", false),
      location(),
    ]),
    section("video", [select("watermark", "视频水印", 0, opts([0, "不添加水印"], [1, "添加水印"], [2, "添加贴片"]))]),
  ],
  bilibili: [
    section("common", []),
    section("article", [
      text("topic", "话题"),
      collection("文集需已在平台创建"),
      bool("origin", "声明原创", false),
      bool("byAI", "AI 辅助创作", false),
      bool("public", "公开可见", true, { description: "所有用户可见" }),
    ]),
    section("video", [
      select(
        "partition",
        "分区",
        undefined,
        named([
          "影视", "娱乐", "音乐", "舞蹈", "动画", "绘画", "鬼畜", "游戏", "资讯", "知识",
          "人工智能", "科技数码", "汽车", "时尚美妆", "家装房产", "户外潮流", "健身", "体育运动", "手工", "美食",
          "小剧场", "旅游出行", "三农", "动物", "亲子", "健康", "情感", "vlog", "生活兴趣", "生活经验",
        ]),
        { required: true },
      ),
      select(
        "source",
        "创作声明",
        1,
        opts([1, "内容无需标注"], [2, "含AI生成内容"], [3, "含虚构演绎内容"], [4, "内容含营销信息"], [5, "个人观点，仅供参考"], [6, "内容为转载"]),
        { required: true },
      ),
      text("reprint", "转载来源", { description: "创作声明为「内容为转载」时需要填写" }),
      bool("public", "公开可见", true, { description: "所有用户可见" }),
      textarea("dynamic", "粉丝动态", { description: "可 @ 用户" }),
    ]),
  ],
  toutiaohao: [
    section("common", []),
    section("article", [
      text("location", "位置", { description: "仅支持地级市" }),
      collection("加入合集的作品不能定时发布"),
      starter(),
      bool("placeAD", "投放广告", true),
      bool("syncPublish", "同时发布微头条", true),
      toutiaoSource(),
    ]),
    section("video", [
      bool("gtEnable", "生成图文", true, { description: "根据视频生成图文作品" }),
      bool("gtSyncPub", "同时发布图文", true, { description: "关闭时图文仅保存为草稿" }),
      select(
        "source",
        "作品声明",
        0,
        opts([0, "不声明"], [1, "取自站外"], [3, "自行拍摄"], [4, "AI生成"], [5, "虚构演绎，故事经历"], [6, "投资观点，仅供参考"], [7, "健康医疗分享，仅供参考"]),
      ),
      collection("竖版视频不支持合集"),
      text("link", "扩展链接", { description: "竖版视频不支持扩展链接" }),
      lookScope3("粉丝"),
    ]),
    section("gt", [
      bool("openBgm", "背景音乐", false, { description: "开启后同时开启短视频分发" }),
      location(),
      starter(),
      toutiaoSource(),
    ]),
  ],
  jianshuhao: [
    section("common", [
      text("collection", "文集", { required: true, description: "文集需已存在" }),
      bool("vetoReprint", "禁止转载", false),
    ]),
  ],
  juejin: [
    section("common", []),
    section("article", [
      select("classify", "分类", undefined, named(["后端", "前端", "Android", "IOS", "人工智能", "开发工具", "代码人生", "阅读"]), {
        required: true,
      }),
      text("tag", "标签", { required: true, description: "只能填写一个标签" }),
      text("collection", "专栏", { description: "专栏需已存在并通过审核" }),
      text("topic", "话题"),
    ]),
    section("gt", [
      text("group", "圈子", { description: "沸点所属圈子，仅图文生效" }),
      text("link", "链接", { description: "沸点附带的链接，仅图文生效" }),
    ]),
  ],
  kuaishou: [
    section("common", [
      text("linkApplet", "关联小程序", { description: "小程序页面链接" }),
      select(
        "source",
        "作品声明",
        0,
        opts([0, "不声明"], [1, "内容为AI生成"], [2, "演绎情节，仅供娱乐"], [3, "个人观点，仅供参考"], [4, "素材来源于网络"]),
      ),
      collection(),
      location(),
      bool("sameFrame", "允许同框", true),
      bool("download", "允许下载", true),
      bool("sameCity", "同城展示", true),
      lookScope3("好友"),
    ]),
    section("gt", [music()]),
  ],
  omtencent: [
    section("common", [
      text("labels", "标签", { description: `${several}，最多 9 个，每个最多 8 个字` }),
      text("activity", "活动"),
      select(
        "source",
        "声明",
        0,
        opts(
          [0, "不声明"],
          [1, "该内容由AI生成"],
          [2, "该文章由AI辅助创作"],
          [3, "个人观点，仅供参考"],
          [4, "演绎情节，仅供娱乐"],
          [5, "内容包含营销广告信息"],
          [6, "健康医疗分享，仅供参考"],
          [7, "危险行为，请勿模仿"],
        ),
      ),
    ]),
    section("article", [select("classify", "文章分类", undefined, named(OMTENCENT_ARTICLE_CATEGORIES))]),
    section("video", [select("classify", "视频分类", undefined, named(OMTENCENT_VIDEO_CATEGORIES))]),
  ],
  "wechat-video": [
    section("common", [
      { ...text("location", "位置", { description: "留空不显示位置，填 auto 自动定位，其他文字作为位置使用" }), defaultValue: "auto" },
      collection(),
      select("linkType", "链接类型", 0, opts([0, "不设置"], [1, "公众号文章"], [2, "红包封面"])),
      text("linkAddr", "链接地址", { description: "设置链接类型后生效" }),
      text("activity", "活动"),
    ]),
    section("video", [
      text("shortTitle", "短标题", { description: "替换通用标题；平台只接受少数标点符号" }),
      bool("origin", "声明原创", undefined, { description: "账号需具备原创权限" }),
    ]),
    section("gt", [music()]),
  ],
  weishi: [
    section("common", [
      select("source", "声明", 0, opts([0, "不声明"], [1, "该内容由AI生成"], [2, "剧情演绎，仅供娱乐"], [3, "个人观点，仅供参考"], [4, "取材网络，谨慎甄别"])),
      select("lookScope", "可见范围", 0, opts([0, "公开"], [1, "自己"])),
    ]),
  ],
  zhihu: [
    section("common", [
      select("origin", "内容来源", 0, opts([0, "不设置"], [1, "官方网站"], [2, "新闻报道"], [3, "电视媒体"], [4, "纸质媒体"])),
    ]),
    section("article", [
      text("question", "投稿问题", { description: "将选择平台搜索到的第一个问题" }),
      select("source", "创作声明", 0, opts([0, "无声明"], [1, "包含剧透"], [2, "包含医疗建议"], [3, "虚构创作"], [4, "包含理财内容"], [5, "包含AI辅助创作"])),
      text("topic", "话题", { description: `${several}，最多 3 个` }),
      text("collection", "专栏", { description: "留空则不发布到专栏" }),
    ]),
    section("video", [
      select(
        "source",
        "视频标记",
        9,
        opts([9, "内容无需标注"], [1, "含 AI 生成内容"], [2, "含虚构演绎内容"], [3, "内容含营销信息"], [4, "内容为转载"], [5, "个人观点仅供参考"]),
        { required: true },
      ),
      select(
        "classify",
        "所属领域",
        undefined,
        named([
          "人文", "体育竞技", "健康医学", "其他", "军事", "动漫", "娱乐", "宠物", "家居生活", "家用电器", "影视",
          "心理学", "情感", "故事", "教育", "数码", "旅行", "时尚穿搭", "母婴亲子", "汽车", "法律", "游戏电竞",
          "社会/时政", "社会学", "科学工程", "科技互联网", "经济与管理", "美妆个护", "美食", "职场", "艺术", "运动健身", "音乐",
        ]),
        { required: true },
      ),
      bool("reprint", "转载", true, { description: "开启为转载，关闭为原创" }),
    ]),
  ],
  sina: [
    section("common", []),
    section("article", [
      text("collection", "专栏", { description: "专栏需已存在" }),
      bool("onlyFans", "仅粉丝阅读全文", true),
      select("lookScope", "可见范围", 0, opts([0, "公开"], [1, "粉丝"])),
      select("source", "内容声明", 0, opts([0, "不声明"], [1, "内容由AI生成"], [2, "内容为虚构演绎"])),
      textarea("dynamic", "微博内容", { description: "随文章发布的微博，可带话题、@用户和表情" }),
    ]),
    section("gt", [location(), sinaLookScope(), sinaSource()]),
    section("video", [
      number("wait", "人机验证等待(秒)", undefined, { description: "等待手动完成人机验证的秒数" }),
      select("type", "作品类型", 0, opts([0, "原创"], [1, "二创"], [2, "转载"])),
      cascading("classify", "分类", SINA_VIDEO_CATEGORIES),
      location(),
      sinaLookScope(),
      sinaSource(),
    ]),
  ],
  tiktok: [
    section("common", []),
    section("video", [
      location(),
      select("lookScope", "谁可以观看", 0, opts([0, "所有人"], [1, "好友"], [2, "自己"])),
      bool("aigc", "AI 生成内容", false),
    ]),
  ],
  youtube: [
    section("common", []),
    section("video", [
      text("tags", "标签", { description: several }),
      select(
        "categoryId",
        "视频类别",
        "22",
        opts(
          ["1", "电影与动画"],
          ["2", "汽车与交通工具"],
          ["10", "音乐"],
          ["15", "宠物与动物"],
          ["17", "运动"],
          ["18", "短片"],
          ["19", "旅行与活动"],
          ["20", "游戏"],
          ["21", "视频博客"],
          ["22", "人物与博客"],
          ["23", "喜剧"],
          ["24", "娱乐"],
          ["25", "新闻与政治"],
          ["26", "教育"],
          ["27", "科学与技术"],
          ["28", "非营利组织与社会公益"],
          ["29", "电视剧"],
          ["30", "预告片"],
        ),
      ),
      select(
        "defaultLanguage",
        "默认语言",
        "zh",
        opts(["zh", "中文"], ["en", "英语"], ["ja", "日语"], ["ko", "韩语"], ["fr", "法语"], ["de", "德语"], ["es", "西班牙语"], ["pt", "葡萄牙语"], ["ru", "俄语"], ["ar", "阿拉伯语"]),
      ),
      bool("embeddable", "允许嵌入", true, { description: "其他网站可嵌入此视频" }),
      select("license", "许可协议", "youtube", opts(["youtube", "标准YouTube许可协议"], ["creativeCommon", "Creative Commons"])),
      select("privacyStatus", "隐私状态", "private", opts(["public", "公开"], ["unlisted", "不公开(仅持链接可见)"], ["private", "私有"])),
      bool("publicStatsViewable", "公开统计数据", true, { description: "公开观看次数和点赞数" }),
      bool("selfDeclaredMadeForKids", "面向儿童", false),
      bool("containsSyntheticMedia", "含合成内容", false, { description: "包含经过合成或修改的内容" }),
      text("recordingDate", "录制日期", { description: "ISO 8601 格式", placeholder: "2024-01-01T00:00:00Z" }),
      textarea("localizations", "本地化", { description: "各语言的标题和描述，JSON 格式" }),
    ]),
  ],
  csdn: [
    section("common", [text("labels", "标签", { required: true, description: `${several}，文章最多 7 个，视频最多 3 个` })]),
    section("article", [
      text("collection", "分类专栏", { description: `${several}，最多 3 个` }),
      select("artType", "文章类型", 0, opts([0, "原创"], [1, "转载"], [2, "翻译"])),
      text("originLink", "原文链接", { description: "转载或翻译时需要填写" }),
      bool("backupGitCode", "同时备份到 GitCode", false),
      select("lookScope", "可见范围", 0, opts([0, "全部"], [1, "仅自己"], [2, "粉丝可见"], [3, "VIP可见"])),
      text("activity", "活动", { description: "活动名称需在平台唯一" }),
      text("topic", "话题", { description: "话题名称需在平台唯一" }),
    ]),
    section("video", [bool("recommend", "推荐视频", false)]),
  ],
  x: [
    section("common", [
      text("consumerKey", "API Key", { description: "你自己的 X API Key" }),
      password("consumerSecret", "API Secret", { description: "你自己的 X API Secret" }),
    ]),
  ],
  pinduoduo: [
    section("common", []),
    section("video", [
      text("goodsId", "商品 ID", { description: "推广商品的编号" }),
      select(
        "source",
        "内容声明",
        0,
        opts([0, "不声明"], [1, "内容由AI生成"], [2, "内容取材网络"], [3, "可能引人不适"], [4, "虚构演绎，仅供娱乐"], [5, "危险行为，请勿模仿"]),
      ),
    ]),
  ],
};
