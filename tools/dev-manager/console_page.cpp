/*
 * Wraps rendered markup into HTTP replies, either as a full document or as the bare live part. The
 * full document carries an inline style sheet and an inline script that periodically replaces the
 * contents of the main element with a freshly fetched fragment. The security policy admits that
 * script by its SHA-256 hash, so script, hash and policy form a chain: the script text is built
 * once, hashed, and the same text is then written into the page.
 */
#include "dev-manager/console_page.h"

#include <fmt/format.h>

#include "base/crypto.h"
#include "dev-manager/html_escape.h"

namespace devmanager {
namespace {

constexpr std::string_view kHtmlType = "text/html; charset=utf-8";

// Fetches the same page with ?fragment=1 and swaps the live part, noting
// when on the element; a failed fetch leaves the page as it was until the
// next try.
const std::string& refreshScript() {
  // Built on first use and then reused, so the page and the hash see identical bytes. Doubled
  // braces are fmt escapes for single ones; the one real placeholder takes the interval in
  // milliseconds, 5 * 1000 = 5000.
  static const std::string script = fmt::format(
      "(function(){{var live=document.getElementById('live');"
      "setInterval(function(){{fetch(location.pathname+'?fragment=1',{{cache:'no-store'}})"
      ".then(function(r){{return r.ok?r.text():null}})"
      ".then(function(t){{if(t!==null){{live.innerHTML=t;"
      "live.setAttribute('data-refreshed',new Date().toISOString());}}}})"
      ".catch(function(){{}});}},{});}})();",
      kConsoleRefreshSeconds * 1000);
  return script;
}

// Passed to fmt as an argument, not as part of the format string, so its braces need no doubling.
constexpr std::string_view kStyle = R"(
*{box-sizing:border-box}
body{margin:0;font:14px/1.45 system-ui,-apple-system,"Segoe UI",sans-serif;color:#1f2328;background:#f6f8fa}
header{background:#24292f;color:#fff;padding:10px 20px;display:flex;gap:16px;align-items:baseline;flex-wrap:wrap}
header a{color:#fff;text-decoration:none;font-weight:600}
header span{color:#c9d1d9;font-size:12px}
main{max-width:1280px;margin:0 auto;padding:8px 20px 24px}
h1{font-size:22px;margin:12px 0 4px;word-break:break-all}
h2{font-size:16px;margin:0 0 8px}
h3{font-size:14px;margin:12px 0 6px;word-break:break-all}
section{background:#fff;border:1px solid #d0d7de;border-radius:6px;padding:12px 16px;margin:12px 0}
table{border-collapse:collapse;width:100%}
th,td{text-align:left;padding:4px 8px;border-bottom:1px solid #eaeef2;vertical-align:top}
th{font-size:12px;color:#57606a;font-weight:600;white-space:nowrap}
.scroll{overflow-x:auto}
.summary{display:flex;flex-wrap:wrap;gap:6px 18px;color:#57606a}
.facts{display:grid;grid-template-columns:repeat(auto-fill,minmax(260px,1fr));gap:4px 24px;margin:0}
.facts div{display:flex;gap:8px;border-bottom:1px solid #eaeef2;padding:3px 0}
.facts dt{color:#57606a;min-width:110px}
.facts dd{margin:0;word-break:break-word}
.plots{display:grid;grid-template-columns:repeat(auto-fill,minmax(460px,1fr));gap:12px}
figure{margin:0;border:1px solid #eaeef2;border-radius:6px;padding:6px}
figcaption{font-weight:600;font-size:13px;display:flex;justify-content:space-between;gap:8px}
figcaption span{font-weight:400;color:#57606a}
svg.plot{width:100%;height:auto;display:block}
.mono{font-family:ui-monospace,SFMono-Regular,Menlo,monospace;font-size:12px;word-break:break-all}
.error{color:#a40e26}
.muted{color:#57606a}
.badge{display:inline-block;padding:0 7px;border-radius:10px;font-size:12px;background:#eaeef2;white-space:nowrap}
.badge.good{background:#dafbe1;color:#116329}
.badge.bad{background:#ffebe9;color:#a40e26}
.badge.warn{background:#fff8c5;color:#7d4e00}
@media (max-width:700px){
  main{padding:4px 8px 16px}
  section{padding:8px}
  th,td{padding:3px 4px}
  .plots{grid-template-columns:1fr}
  .facts{grid-template-columns:1fr}
}
)";

std::string scriptHash() {
  auto digest = base::crypto::sha256(refreshScript());
  // The policy syntax expects the raw digest bytes in base64, not a hex string, hence the view
  // over the digest's memory.
  return base::crypto::base64Encode(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

}  // namespace

std::string consoleSecurityPolicy() {
  // Denies everything by default and then opens what the page needs: inline styles, data: images,
  // fetches to its own origin for the refresh, and the one hashed script. Inline style attributes
  // and the style element both rely on 'unsafe-inline'.
  static const std::string policy = "default-src 'none'; style-src 'unsafe-inline'; img-src data:; "
                                    "connect-src 'self'; base-uri 'none'; form-action 'none'; script-src 'sha256-" +
                                    scriptHash() + "'";
  return policy;
}

httpReply pageReply(int status, std::string_view title, std::string_view liveHtml) {
  std::string page;
  // Room for the live part plus some of the frame; the string grows further if the frame needs
  // more.
  page.reserve(liveHtml.size() + 4096);
  // The arguments follow the placeholders in order: policy, title, style sheet, then the interval
  // twice. The style sheet is not escaped, because browsers do not decode entities inside a style
  // element. Without scripting, the noscript tag reloads the whole page at the same interval.
  fmt::format_to(std::back_inserter(page),
                 "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
                 "<meta http-equiv=\"Content-Security-Policy\" content=\"{}\">"
                 "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
                 "<title>{} · ondrel-dev-manager</title><style>{}</style>"
                 "<noscript><meta http-equiv=\"refresh\" content=\"{}\"></noscript></head><body>"
                 "<header><a href=\"/\">ondrel-dev-manager</a><span>read-only console · refreshes every {} s</span>"
                 "</header><main id=\"live\">",
                 htmlEscape(consoleSecurityPolicy()), htmlEscape(title), kStyle, kConsoleRefreshSeconds,
                 kConsoleRefreshSeconds);
  // Appended unescaped, so the caller must pass finished markup with its values already escaped.
  page.append(liveHtml);
  // Nothing may be added between the script tags, not even a newline: the browser hashes the exact
  // content and would refuse to run the script on a mismatch.
  fmt::format_to(std::back_inserter(page), "</main><script>{}</script></body></html>\n", refreshScript());
  return httpReply{status, std::string(kHtmlType), std::move(page), {}};
}

httpReply fragmentReply(int status, std::string liveHtml) {
  return httpReply{status, std::string(kHtmlType), std::move(liveHtml), {}};
}

}  // namespace devmanager
