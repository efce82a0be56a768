-- wrk script: each thread stops after the number of answers given after "--".
local limit = 1000
local answers = 0

function init(args)
  limit = tonumber(args[1]) or limit
end

function response(status, headers, body)
  answers = answers + 1
  if answers >= limit then
    wrk.thread:stop()
  end
end
