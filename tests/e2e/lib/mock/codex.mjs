// Codex routes of the mock model server: POST <any prefix>/responses answers
// the replies as Responses "event:" frames (the rendering of the OpenAI
// route). Its path overlaps openai's /v1/responses, so a Codex test starts
// the server with { providers: ['codex'] }.

import { normalizeBlocks, stopReasonOf, takeScriptedReply, writeStream } from './common.mjs';
import { responses } from './openai.mjs';

export function codexRoutes() {
  return [{ name: 'codex.responses', method: 'POST', path: /\/responses$/, handle: serve }];
}

/** The provider's error envelope. */
export function codexErrorBody(status, error = {}) {
  return { error: { type: error.type ?? (status === 429 ? 'usage_limit_reached' : 'server_error'), message: error.message ?? `mock error ${status}` } };
}

/**
 * Reply fields of the other routes, plus failedEvent: { code, message },
 * which replaces the frames that end the reply with "response.failed".
 */
async function serve(ctx) {
  const taken = await takeScriptedReply(ctx, codexErrorBody);
  if (!taken) return;
  const { scripted, headers, status } = taken;
  const reply = {
    ...scripted,
    content: normalizeBlocks(scripted.content ?? [], ctx.seq),
    model: scripted.model ?? ctx.request.body?.model ?? 'mock-model',
  };
  reply.stopReason = stopReasonOf(scripted, reply.content);
  const { body, end } = responses.frames(reply, ctx);
  let frames = [...body, ...end];
  if (scripted.failedEvent) {
    const data = {
      type: 'response.failed',
      response: { id: `resp_mock_${ctx.seq}`, status: 'failed', error: { code: scripted.failedEvent.code ?? 'server_error', message: scripted.failedEvent.message } },
    };
    frames = [...body, `event: response.failed\ndata: ${JSON.stringify(data)}\n\n`];
  }
  if (scripted.stopAfterEvents !== undefined) frames = frames.slice(0, scripted.stopAfterEvents);
  await writeStream(ctx, scripted, status, headers, frames);
}
