export const CODE_MAX = 32;

// Stricter than the application on purpose: ASCII letters and digits only.
export function validateCode(raw: string): string | null {
  const code = raw.trim();
  if (!code) return "验证码不能为空";
  if (code.length > CODE_MAX) return "验证码格式不正确";
  if (!/^[A-Za-z0-9]+$/.test(code)) return "验证码只能包含字母和数字";
  return null;
}
