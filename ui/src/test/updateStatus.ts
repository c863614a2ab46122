// The application's update status as its events carry it: a release 2.4.0 found for 2.3.2.
export const updateStatus = (over: object = {}) => ({
  available: true,
  current_version: "2.3.2",
  latest_version: "2.4.0",
  update_info: { version: "2.4.0", notes: "", pub_date: "未知日期", signature: "s", url: "u" },
  checking: false,
  downloading: false,
  download_progress: 0,
  error: null,
  ...over,
});
