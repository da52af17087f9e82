wrk.method = "POST"
wrk.body = '{"t": 0, "h": 40}'
wrk.headers["Content-Type"] = "application/json"
