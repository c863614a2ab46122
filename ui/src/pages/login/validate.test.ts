import { validateCode } from "./validate";

test.each([
  ["", "验证码不能为空"],
  ["    ", "验证码不能为空"],
  ["a".repeat(33), "验证码格式不正确"],
  [" " + "a".repeat(32) + " ", null],
  ["ab c", "验证码只能包含字母和数字"],
  ["码123", "验证码只能包含字母和数字"],
  ["ＡＢＣ", "验证码只能包含字母和数字"],
  ["abc-1", "验证码只能包含字母和数字"],
  ["Ab12Z9", null],
])("code %j gives %j", (code, message) => {
  expect(validateCode(code)).toBe(message);
});
