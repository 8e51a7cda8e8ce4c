// Writes node_url_table.json again: each input with what Node's built-in URL
// makes of it (its href, or null when it throws). Run with `node` from
// anywhere: node tests/actions/data/node_url_table.mjs
import { writeFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { dirname, join } from "node:path";

const inputs = [
  // IDNA
  "https://例え.テスト",
  "https://例え.テスト/パス?q=値#frag",
  "http://Bücher.example/",
  "http://BÜCHER.example/",
  "http://xn--bcher-kva.example/",
  "http://XN--BCHER-KVA.example/",
  "http://xn--/",
  "http://xn--a/",
  "http://xn--zz-zzz.com/",
  "http://faß.de/",
  "http://straße.de/",
  "http://ﬁ.com/",
  "http://ＥＸＡＭＰＬＥ．ＣＯＭ/",
  "http://example。com/",
  "http://a.b-/",
  "http://-a.b/",
  "http://ab--cd.com/",
  "http://a..b/",
  "http://.a/",
  "http://a./",
  "http://a_b.com/",
  "http://a\u200Cb.com/",
  "http://\u0627\u0644\u0639\u0631\u0628\u064A\u0629.com/",
  "http://a\u0627.com/",
  "http://%E4%BE%8B.com/",
  "http://%ff.com/",
  "http://\u00AD.com/",
  "http://a\u00ADb.com/",
  "http://ä.com/",
  "http://☃.net/",
  "https://Example.COM",
  "HTTPS://Example.COM",
  "https://example.com./",
  "http://" + "a".repeat(64) + ".com/",
  // IPv4 numbers
  "http://256.1.1.1",
  "http://1.1.1.256/",
  "http://0x7f.1/",
  "http://0x7F000001/",
  "http://2130706433/",
  "http://017700000001/",
  "http://127.1/",
  "http://127.0.0.1./",
  "http://1.2.3.4.5/",
  "http://4294967295/",
  "http://4294967296/",
  "http://0x100000000/",
  "http://09/",
  "http://08.1/",
  "http://foo.09/",
  "http://foo.0x1/",
  "http://1.2.3.0x/",
  "http://0x/",
  "http://１２７.0.0.1/",
  "http://[::1]/",
  "http://[::ffff:1.2.3.4]/",
  // schemes
  "http://",
  "https://",
  "http:example.com",
  "https:/example.com",
  "javascript:alert(1)",
  "javascript:",
  "file:",
  "file:///etc/passwd",
  "ftp://example.com/",
  "data:text/plain,hi",
  "blob:https://example.com/x",
  "about:blank",
  "velkos://talk",
  "mailto:",
  "mailto:a@b.com",
  "mailto:a@b.com?subject=Hi%20there",
  "MAILTO:A@B.COM",
  "ws://example.com/",
  "x-apple.systempreferences:com.apple.preference.security",
  // earlier comparison: paths, queries, ports, users
  "http://localhost:3000/api?x=1",
  "http://127.0.0.1:8080",
  "http://[0:0:0:0:0:0:0:1]:8080/",
  "http://LOCALHOST:80/",
  "https://Example.COM:443/",
  "https://a.com:0443/",
  "http://h:65536/",
  "http://user:pa ss@h/",
  "http://user:pass@h/",
  "http://@h/",
  "http://h/a/../b/./c",
  "http://h/%2e%2E/x",
  "http://h/a b",
  "http://h/?q=a b&c=\"d\"",
  "http://h/#frag ment",
  "http://h/ä?ä#ä",
  "http://h/<>`{}",
  "http://h\\a\\b",
  "https://example.com/search?q=caf%C3%A9",
];

const table = inputs.map((input) => {
  let href = null;
  try {
    href = new URL(input).href;
  } catch {
    href = null;
  }
  return { input, href };
});
const here = dirname(fileURLToPath(import.meta.url));
writeFileSync(join(here, "node_url_table.json"), JSON.stringify({ node: process.version, table }, null, 1) + "\n");
