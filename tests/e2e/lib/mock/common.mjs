// What every provider route of the mock model server shares: the
// provider-neutral reply fields (blocks, usage, stop reason), writing a
// scripted stream (whole frames or cut into byte pieces), raw replies, the
// ways a body can end, the request-id header and code-point pieces.

/** Usage counts a reply's `usage` is merged over. */
export const DEFAULT_USAGE = {
  input_tokens: 10,
  cache_creation_input_tokens: 0,
  cache_read_input_tokens: 0,
  output_tokens: 5,
};

/**
 * Takes the next scripted reply for a model-turn route and answers what is
 * not a success itself: no reply left (400 rather than 5xx, which a client
 * would retry with back-off so the test would stall instead of failing), a
 * raw reply, or an error status with the provider's `errorBody(status,
 * error)`. Returns { scripted, headers, status } for the route to render, or
 * null when the request has been answered.
 */
export async function takeScriptedReply(ctx, errorBody) {
  const scripted = ctx.nextReply();
  ctx.request.reply = scripted;
  if (scripted === undefined) {
    ctx.json(400, errorBody(400, {
      message: `mock model server: no scripted reply left for POST ${ctx.request.path}`,
    }));
    return null;
  }
  if (scripted.headersDelayMs) await ctx.sleep(scripted.headersDelayMs);
  if (ctx.closed()) return null;
  if (scripted.raw) {
    await writeRaw(ctx, scripted.raw);
    return null;
  }
  const headers = { ...requestIdHeader(scripted, ctx.seq), ...scripted.headers };
  const status = scripted.status ?? 200;
  if (status >= 300) {
    if (scripted.retryAfter !== undefined) headers['retry-after'] = String(scripted.retryAfter);
    ctx.json(status, scripted.body ?? errorBody(status, scripted.error), headers);
    return null;
  }
  return { scripted, headers, status };
}

/** The `request-id` header of a scripted reply (default req_mock_<seq>; null omits it). */
export function requestIdHeader(scripted, seq) {
  if (scripted.requestId === null) return {};
  return { 'request-id': scripted.requestId ?? `req_mock_${seq}` };
}

/** Splits by code point so a delta never holds half a surrogate pair. */
export function pieces(text, size) {
  const points = Array.from(text);
  if (points.length === 0) return [];
  const out = [];
  for (let i = 0; i < points.length; i += size) out.push(points.slice(i, i + size).join(''));
  return out;
}

/**
 * Writes an event-stream reply: the head, then the frames whole (with
 * eventDelayMs between them) or, with writeChunkBytes, the byte stream cut
 * anywhere (mid-frame, mid-UTF-8) to exercise the client's framing; then
 * ends it by stopMode.
 */
export async function writeStream(ctx, scripted, status, headers, frames) {
  const { res } = ctx;
  res.writeHead(status, {
    'content-type': 'text/event-stream; charset=utf-8',
    'cache-control': 'no-cache',
    connection: 'keep-alive',
    ...headers,
  });
  if (scripted.writeChunkBytes) {
    const bytes = Buffer.from(frames.join(''), 'utf8');
    for (let at = 0; at < bytes.length && !ctx.closed(); at += scripted.writeChunkBytes) {
      await write(res, bytes.subarray(at, at + scripted.writeChunkBytes));
      await ctx.sleep(scripted.eventDelayMs ?? 1);
    }
  } else {
    for (const frame of frames) {
      if (ctx.closed()) return;
      await write(res, frame);
      if (scripted.eventDelayMs) await ctx.sleep(scripted.eventDelayMs);
    }
  }
  await finish(ctx, scripted.stopMode ?? 'end');
}

/** A reply written exactly as scripted: { status, headers, body (text or pieces), chunkDelayMs, end }. */
export async function writeRaw(ctx, raw) {
  const { res } = ctx;
  res.writeHead(raw.status ?? 200, raw.headers ?? { 'content-type': 'text/event-stream; charset=utf-8' });
  const chunks = Array.isArray(raw.body) ? raw.body : [raw.body ?? ''];
  for (const chunk of chunks) {
    if (ctx.closed()) return;
    await write(res, chunk);
    if (raw.chunkDelayMs) await ctx.sleep(raw.chunkDelayMs);
  }
  await finish(ctx, raw.end ?? 'end');
}

async function finish(ctx, mode) {
  if (ctx.closed()) return;
  switch (mode) {
    case 'end': ctx.res.end(); break;
    case 'destroy': ctx.res.destroy(); break; // the body stops without its terminating chunk
    case 'hang': await ctx.hang(); break;
    default: throw new Error(`mock model server: unknown stop mode ${mode}`);
  }
}

function write(res, chunk) {
  return new Promise((resolve) => {
    if (res.destroyed) return resolve();
    res.write(chunk, () => resolve());
  });
}


/** The scripted blocks with their defaults filled in (tool ids by sequence and position). */
export function normalizeBlocks(blocks, seq) {
  return blocks.map((block, i) => {
    switch (block.type) {
      case 'text': return { type: 'text', text: block.text ?? '' };
      case 'thinking': {
        const out = { type: 'thinking', thinking: block.thinking ?? '' };
        if (block.signature !== undefined) out.signature = block.signature;
        return out;
      }
      case 'tool_use':
        return { type: 'tool_use', id: block.id ?? `toolu_mock_${seq}_${i}`, name: block.name, input: block.input ?? {} };
      default: return block;
    }
  });
}

/** The reply's stop reason: scripted, else tool_use when a tool is called, else end_turn. */
export function stopReasonOf(reply, content) {
  if (reply.stopReason !== undefined) return reply.stopReason;
  return content.some((b) => b.type === 'tool_use') ? 'tool_use' : 'end_turn';
}
