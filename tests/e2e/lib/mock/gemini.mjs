// Gemini routes of the mock model server: the API-key family
// (POST /v1beta/models/<model>:streamGenerateContent?alt=sse&key=…) and the
// code-assist family (POST /v1internal:streamGenerateContent?alt=sse, whose
// frames wrap each response as "response", and POST /v1internal:loadCodeAssist).
// Replies are the provider-neutral ones of the other routes; see the README.

import { DEFAULT_USAGE, normalizeBlocks, pieces, stopReasonOf, takeScriptedReply, writeStream } from './common.mjs';

const STATUS_WORDS = {
  400: 'INVALID_ARGUMENT',
  401: 'UNAUTHENTICATED',
  403: 'PERMISSION_DENIED',
  404: 'NOT_FOUND',
  429: 'RESOURCE_EXHAUSTED',
  500: 'INTERNAL',
  503: 'UNAVAILABLE',
  504: 'DEADLINE_EXCEEDED',
};

const FINISH_REASONS = { end_turn: 'STOP', tool_use: 'STOP', max_tokens: 'MAX_TOKENS' };

export function geminiRoutes() {
  return [
    {
      name: 'gemini.stream',
      method: 'POST',
      path: /^\/v1beta\/models\/[^/]+:streamGenerateContent$/,
      handle: (ctx) => stream(ctx, false),
    },
    { name: 'gemini.code_assist.stream', method: 'POST', path: '/v1internal:streamGenerateContent', handle: (ctx) => stream(ctx, true) },
    { name: 'gemini.code_assist.load', method: 'POST', path: '/v1internal:loadCodeAssist', handle: loadCodeAssist },
  ];
}

/** The provider's error envelope. */
export function geminiErrorBody(status, error = {}) {
  return {
    error: {
      code: status,
      message: error.message ?? `mock error ${status}`,
      status: error.status ?? STATUS_WORDS[status] ?? 'UNKNOWN',
    },
  };
}

/**
 * settings.loadCodeAssist: the reply to loadCodeAssist, { status, body }
 * (default 200 with the project "mock-project").
 */
function loadCodeAssist(ctx) {
  const scripted = ctx.settings.loadCodeAssist ?? { status: 200, body: { cloudaicompanionProject: 'mock-project' } };
  ctx.json(scripted.status ?? 200, scripted.body ?? {});
}

/** A reply's generate-content responses, one per frame, last with finishReason and usage. */
export function geminiResponses(reply, seq) {
  // normalizeBlocks keeps the neutral fields only; the signature is Gemini's own.
  const content = normalizeBlocks(reply.content ?? [], seq).map((block, i) => ({
    ...block,
    thoughtSignature: reply.content[i].thoughtSignature,
  }));
  const size = reply.deltaSize ?? 16;
  const parts = [];
  for (const block of content) {
    if (block.type === 'text') {
      for (const p of pieces(block.text, size)) parts.push({ text: p });
    } else if (block.type === 'tool_use') {
      const part = { functionCall: { name: block.name, args: block.input } };
      if (block.thoughtSignature !== undefined) part.thoughtSignature = block.thoughtSignature;
      parts.push(part);
    }
  }
  const u = { ...DEFAULT_USAGE, ...reply.usage };
  const usageMetadata = { promptTokenCount: u.input_tokens, candidatesTokenCount: u.output_tokens, totalTokenCount: u.input_tokens + u.output_tokens };
  const stop = stopReasonOf(reply, content);
  // parallelToolCalls: the functionCall parts travel in one frame, as the
  // service sends parallel calls.
  const grouped = [];
  for (const part of parts) {
    const last = grouped.at(-1);
    if (reply.parallelToolCalls && part.functionCall && last?.[0].functionCall) last.push(part);
    else grouped.push([part]);
  }
  const frames = grouped.map((group) => ({ candidates: [{ content: { role: 'model', parts: group }, index: 0 }], modelVersion: 'mock' }));
  const last = {
    candidates: [{ content: { role: 'model', parts: [] }, index: 0, finishReason: FINISH_REASONS[stop] ?? stop }],
    usageMetadata,
    modelVersion: 'mock',
  };
  return { body: frames, end: stop === null ? [] : [last] };
}

/**
 * The service's own check of a conversation: a model turn's functionCall
 * parts are answered by the next content, a user content with as many
 * functionResponse parts. Returns its 400 message, or null.
 */
export function functionResponseMismatch(contents) {
  const calls = (c) => (c?.parts ?? []).filter((p) => p.functionCall).length;
  const responses = (c) => (c?.parts ?? []).filter((p) => p.functionResponse).length;
  for (let i = 0; i < (contents ?? []).length; i++) {
    const n = contents[i].role === 'model' ? calls(contents[i]) : 0;
    if (n === 0) continue;
    const next = contents[i + 1];
    if (next === undefined) continue;
    if (next.role !== 'user' || responses(next) !== n) {
      return 'Please ensure that the number of function response parts is equal to the number of function call parts of the function call turn.';
    }
  }
  return null;
}

async function stream(ctx, codeAssist) {
  const sent = codeAssist ? ctx.request.body?.request : ctx.request.body;
  const mismatch = functionResponseMismatch(sent?.contents);
  if (mismatch) {
    ctx.request.reply = { status: 400 };
    return ctx.json(400, geminiErrorBody(400, { message: mismatch }));
  }
  const taken = await takeScriptedReply(ctx, geminiErrorBody);
  if (!taken) return;
  const { scripted, headers, status } = taken;
  const wrap = (response) => (codeAssist ? { response, traceId: `trace_${ctx.seq}` } : response);
  const frame = (data) => `data: ${JSON.stringify(data)}\r\n\r\n`;
  const { body, end } = geminiResponses(scripted, ctx.seq);
  let frames = body.map((r) => frame(wrap(r)));
  if (scripted.errorEvent) {
    // The failure takes the place of the frame that ends the reply.
    frames.push(frame(wrap(geminiErrorBody(scripted.errorEvent.code ?? 500, scripted.errorEvent))));
  } else {
    frames.push(...end.map((r) => frame(wrap(r))));
  }
  if (scripted.stopAfterEvents !== undefined) frames = frames.slice(0, scripted.stopAfterEvents);
  await writeStream(ctx, scripted, status, headers, frames);
}
