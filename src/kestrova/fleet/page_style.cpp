// The dashboard's inline style sheet and mark. The page admits no external
// style sheet or script, so both travel inside every page.
#include "kestrova/fleet/page.hpp"

namespace kestrova::fleet::detail {

const char* const kCss =
    R"css(/* Summary: one divided strip, each label over its figure; colour only as a small state dot.
   Tables: rules and alignment, no row bands; wide tables scroll inside their panel.
   Status: a pale tint with a dot, never louder than the data.
   Agents: one row each, quota as a figure and a thin meter. */
:root{color-scheme:dark light;--ground:#0b0b0c;--surface:#131315;--raised:#1d1d20;--border:#26262a;--rule:#1c1c1f;--control:#3a3a3f;--text:#f2f2f3;--muted:#a6a6ad;--faint:#8d8d94;--busy:#6ea8ff;--good:#3fc07a;--bad:#e5566f;--wait:#e5a93b;--busy-bg:#14233a;--good-bg:#172a1d;--bad-bg:#2c1a20;--wait-bg:#2b2414;--mute-bg:#222226;--mute-ink:#b4b4ba;--wait-line:#4a3c1a;--font:system-ui,-apple-system,"Segoe UI",Roboto,"Helvetica Neue",Arial,sans-serif;--mono:ui-monospace,SFMono-Regular,Consolas,Menlo,monospace}
@media (prefers-color-scheme:light){:root{--ground:#f7f7f8;--surface:#ffffff;--raised:#f1f1f3;--border:#e4e4e7;--rule:#efeff1;--control:#cfd0d4;--text:#111113;--muted:#5b5e66;--faint:#6b6e76;--busy:#1d5fc4;--good:#1c7a4a;--bad:#c4242a;--wait:#b45309;--busy-bg:#e3eefe;--good-bg:#dcfae5;--bad-bg:#ffedea;--wait-bg:#fff1cf;--mute-bg:#eeeeef;--mute-ink:#3d3d42;--wait-line:#f0d9a0}.mark .cream{fill:#b7791f}}
*,*::before,*::after{box-sizing:border-box}
html{-webkit-text-size-adjust:100%;text-size-adjust:100%}
body{max-width:1120px;margin:0 auto;padding:24px 24px 56px;background:var(--ground);color:var(--text);font:14px/20px var(--font);-webkit-font-smoothing:antialiased;-moz-osx-font-smoothing:grayscale;font-variant-numeric:tabular-nums}
h1,h2,p{margin:0}
a{color:var(--text);text-underline-offset:3px}
:focus-visible{outline:2px solid var(--busy);outline-offset:2px;border-radius:4px}
.muted{color:var(--muted)}
header{display:flex;flex-wrap:wrap;align-items:center;justify-content:space-between;gap:8px 16px;margin-bottom:20px}
.brand{display:flex;align-items:center;gap:12px;min-width:0;flex-shrink:1}
.mark{width:28px;height:28px;flex-shrink:0}
h1{font-size:20px;line-height:24px;font-weight:600;letter-spacing:-0.01em}
.sub{font-size:13px;color:var(--muted);margin-top:2px}
.badge{font-size:12px;color:var(--faint)}
.notice{margin-bottom:16px;padding:10px 14px;border:1px solid var(--wait-line);border-radius:8px;background:var(--wait-bg);color:var(--text)}
.stats{display:grid;grid-template-columns:repeat(4,1fr);background:var(--surface);border:1px solid var(--border);border-radius:8px;margin-bottom:16px}
.stat{padding:16px 20px}
.stat+.stat{border-left:1px solid var(--border)}
.stat span{display:block;font-size:13px;color:var(--muted)}
.stat span::before{content:"";display:inline-block;width:6px;height:6px;border-radius:50%;margin-right:8px;vertical-align:middle;background:var(--control)}
.stat.warn span::before{background:var(--wait)}
.stat.busy span::before{background:var(--busy)}
.stat.bad span::before{background:var(--bad)}
.stat.good span::before{background:var(--good)}
.stat b{display:block;font-size:28px;line-height:34px;font-weight:500;letter-spacing:-0.01em;margin-top:4px}
main{display:grid;grid-template-columns:minmax(0,1fr);gap:16px}
section{position:relative;min-width:0;padding:20px;background:var(--surface);border:1px solid var(--border);border-radius:8px}
.secondary{display:grid;grid-template-columns:repeat(auto-fit,minmax(min(500px,100%),1fr));gap:16px;align-items:start}
.secondary:empty{display:none}
.secondary>section:last-child:nth-child(odd){grid-column:1/-1}
.section-head{display:flex;justify-content:space-between;align-items:baseline;gap:12px;margin-bottom:8px}
h2{font-size:16px;line-height:22px;font-weight:600}
.count{font-size:13px;color:var(--faint)}
.empty{margin-top:4px;color:var(--muted)}
.clear{padding-top:16px;padding-bottom:16px}
.clear h2::before{content:"";display:inline-block;width:8px;height:8px;border-radius:50%;margin-right:10px;vertical-align:middle;background:var(--good)}
.clear p{margin-top:2px}
.scroll{overflow-x:auto;background:linear-gradient(to right,var(--surface) 30%,transparent) left/16px 100% no-repeat local,linear-gradient(to left,var(--surface) 30%,transparent) right/16px 100% no-repeat local,linear-gradient(to right,var(--control),transparent) left/10px 100% no-repeat scroll,linear-gradient(to left,var(--control),transparent) right/10px 100% no-repeat scroll}
table{width:100%;border-collapse:collapse;text-align:left;font-size:13px}
th{height:36px;padding:0 12px;font-size:12px;font-weight:400;color:var(--muted);border-bottom:1px solid var(--border);white-space:nowrap}
td{padding:11px 12px;border-bottom:1px solid var(--rule);white-space:nowrap;vertical-align:middle;max-width:34ch;overflow:hidden;text-overflow:ellipsis}
th:first-child,td:first-child{padding-left:0}
th:last-child,td:last-child{padding-right:0}
.r{text-align:right}
tbody tr:last-child td{border-bottom:0}
.id{font-family:var(--mono);font-size:12px;color:var(--muted)}
.toggle{position:absolute;width:1px;height:1px;margin:0;opacity:0}
.toggle:not(:checked)+.scroll tr.extra{display:none}
.more{display:inline-block;margin-top:12px;font-size:13px;font-weight:500;cursor:pointer}
.more:hover{text-decoration:underline}
.toggle:not(:checked)~.more .shut,.toggle:checked~.more .open{display:none}
.toggle:focus-visible~.more{outline:2px solid var(--busy);outline-offset:2px;border-radius:4px}
.pill{display:inline-flex;align-items:center;gap:6px;height:22px;padding:0 9px;border-radius:999px;font-size:12px;font-weight:500;white-space:nowrap;flex-shrink:0;background:var(--mute-bg);color:var(--mute-ink)}
.pill::before{content:"";width:6px;height:6px;border-radius:50%;background:currentColor}
.pill.good{background:var(--good-bg);color:var(--good)}
.pill.bad{background:var(--bad-bg);color:var(--bad)}
.pill.busy{background:var(--busy-bg);color:var(--busy)}
.pill.wait{background:var(--wait-bg);color:var(--wait)}
.agent{display:grid;grid-template-columns:minmax(200px,1.1fr) minmax(0,1.6fr) minmax(180px,1fr);align-items:center;gap:4px 24px;padding:12px 0;border-top:1px solid var(--rule)}
.agent:first-child{padding-top:4px;border-top:0}
.agent:last-child{padding-bottom:0}
.agent-top{display:flex;align-items:center;gap:10px;min-width:0}
.agent-name{font-weight:500;white-space:nowrap;overflow:hidden;text-overflow:ellipsis}
.doing{grid-column:2;font-size:13px;color:var(--muted);white-space:nowrap;overflow:hidden;text-overflow:ellipsis}
.quota-wrap{grid-column:3;text-align:right}
.quota{font-size:13px;color:var(--muted)}
.quota b{font-size:14px;font-weight:600;color:var(--text)}
.meter{display:block;height:4px;margin-top:6px;border-radius:2px;background:var(--raised);overflow:hidden}
.meter i{display:block;height:100%;background:var(--muted)}
.agent.low .quota b{color:var(--wait)}
.agent.low .meter i{background:var(--wait)}
footer{margin-top:20px;font-size:12px;color:var(--faint)}
@media (max-width:700px){body{padding:16px 16px 40px}header{margin-bottom:16px}.stats{grid-template-columns:repeat(2,1fr)}.stat{padding:14px 16px}.stat+.stat{border-left:0}.stat:nth-child(2n){border-left:1px solid var(--border)}.stat:nth-child(n+3){border-top:1px solid var(--border)}section{padding:16px}.agent{grid-template-columns:1fr;gap:6px}.doing,.quota-wrap{grid-column:1;text-align:left}}
@media (prefers-reduced-motion:reduce){*,*::before,*::after{transition:none!important;animation:none!important}}
)css";

const char* const kMark =
    "<svg class='mark' viewBox='0 0 28 28' aria-hidden='true'>"
    "<rect width='28' height='28' rx='7' fill='#1f6feb'/>"
    "<path class='cream' d='M8 7h3v6l6-6h4l-7 7 7 7h-4l-6-6v6H8z' fill='#f5e6c8'/></svg>";

}  // namespace kestrova::fleet::detail
