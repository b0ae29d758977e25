import { describe, expect, it } from "vitest";
import { check, createForm, rules } from "./form";

describe("field rules", () => {
  it.each([
    { rule: rules.required("필수"), value: "", message: "필수" },
    { rule: rules.required("필수"), value: "   ", message: "필수" },
    { rule: rules.required("필수"), value: "a", message: null },
    { rule: rules.email(), value: "user@example.com", message: null },
    { rule: rules.email(), value: "user@", message: "이메일 주소 형식이 아닙니다." },
    { rule: rules.email(), value: "", message: null },
    { rule: rules.minLength(3), value: "가나", message: "3자 이상 입력해 주세요." },
    { rule: rules.minLength(3), value: "가나다", message: null },
    // Length counts characters, not UTF-16 units.
    { rule: rules.maxLength(2), value: "😀😀", message: null },
    { rule: rules.maxLength(2), value: "abc", message: "2자 이하로 입력해 주세요." },
    { rule: rules.json(), value: '{"a":1}', message: null },
    { rule: rules.json(), value: "", message: null },
  ])("$value", ({ rule, value, message }) => {
    expect(check(value, [rule])).toBe(message);
  });

  it("reports a JSON error with the parser's reason", () => {
    expect(check("{a", [rules.json("JSON 아님")])).toMatch(/^JSON 아님 \(.+\)$/);
  });

  it("stops at the first failing rule", () => {
    expect(check("", [rules.required("A"), rules.email("B")])).toBe("A");
    expect(check("x", [rules.required("A"), rules.email("B")])).toBe("B");
  });
});

describe("form", () => {
  it("shows messages only after validate, and a message follows the value", () => {
    const form = createForm({
      email: { rules: [rules.required("이메일을 입력해 주세요."), rules.email("형식 오류")] },
      name: { initial: "홍길동" },
    });
    expect(form.bind("email").error).toBeNull();
    form.bind("email").onValue("abc");
    expect(form.bind("email").error).toBeNull();
    expect(form.validate()).toBe(false);
    expect(form.bind("email").error).toBe("형식 오류");
    form.bind("email").onValue("a@b.co");
    expect(form.bind("email").error).toBeNull();
    expect(form.validate()).toBe(true);
    expect(form.values()).toEqual({ email: "a@b.co", name: "홍길동" });
    form.reset();
    expect(form.values()).toEqual({ email: "", name: "홍길동" });
  });
});
