-- wrk script: POST one body to /data and count the answers by status.
wrk.method = "POST"
wrk.path = "/data"
wrk.headers["Content-Type"] = "application/json"
wrk.body = os.getenv("BODY") or '{"t": 21.5, "h": 40}'

local threads = {}
function setup(thread)
  table.insert(threads, thread)
end
function init()
  ok, other = 0, 0
end
function response(status)
  if status == 200 then ok = ok + 1 else other = other + 1 end
end
function done(summary, latency)
  local oks, others = 0, 0
  for _, t in ipairs(threads) do
    oks = oks + t:get("ok")
    others = others + t:get("other")
  end
  io.write(string.format("requests %d\nstatus200 %d\nother %d\np50_us %d\np99_us %d\nrps %.0f\n",
    summary.requests, oks, others, latency:percentile(50), latency:percentile(99),
    summary.requests / (summary.duration / 1e6)))
end
