// Anthropic Messages routes of the mock model server: POST /v1/messages (the
// JSON message, or the SSE stream when the body has "stream": true) and
// POST /v1/messages/count_tokens.

import { DEFAULT_USAGE, normalizeBlocks, pieces, stopReasonOf, takeScriptedReply, writeRaw, writeStream } from './common.mjs';

const DEFAULT_ERROR_TYPES = {
  400: 'invalid_request_error',
  401: 'authentication_error',
  403: 'permission_error',
  404: 'not_found_error',
  413: 'request_too_large',
  429: 'rate_limit_error',
  500: 'api_error',
  529: 'overloaded_error',
};

export function anthropicRoutes() {
  return [
    { name: 'anthropic.count_tokens', method: 'POST', path: '/v1/messages/count_tokens', handle: countTokens },
    { name: 'anthropic.messages', method: 'POST', path: '/v1/messages', handle: messages },
  ];
}

/** The provider's error envelope. */
export function anthropicErrorBody(status, error = {}) {
  return {
    type: 'error',
    error: {
      type: error.type ?? DEFAULT_ERROR_TYPES[status] ?? 'api_error',
      message: error.message ?? `mock error ${status}`,
    },
  };
}

/** The whole-message JSON for a scripted reply (also what a stream folds into). */
export function anthropicMessage(reply, request, seq) {
  const content = normalizeBlocks(reply.content ?? [], seq);
  return {
    id: reply.id ?? `msg_mock_${seq}`,
    type: 'message',
    role: 'assistant',
    content,
    model: reply.model ?? request.body?.model ?? 'mock-model',
    stop_reason: stopReasonOf(reply, content),
    stop_sequence: reply.stopSequence ?? null,
    usage: { ...DEFAULT_USAGE, ...reply.usage },
  };
}

/** The stream's events as [event name, data object] pairs, in wire order. */
export function anthropicStreamEvents(reply, request, seq) {
  const message = anthropicMessage(reply, request, seq);
  const deltaSize = reply.deltaSize ?? 16;
  const events = [];
  events.push(['message_start', {
    type: 'message_start',
    message: {
      ...message,
      content: [],
      stop_reason: null,
      stop_sequence: null,
      usage: { ...message.usage, output_tokens: Math.min(1, message.usage.output_tokens) },
    },
  }]);
  if (reply.ping !== false) events.push(['ping', { type: 'ping' }]);

  message.content.forEach((block, index) => {
    const delta = (d) => events.push(['content_block_delta', { type: 'content_block_delta', index, delta: d }]);
    switch (block.type) {
      case 'text':
        events.push(['content_block_start', { type: 'content_block_start', index, content_block: { type: 'text', text: '' } }]);
        for (const piece of pieces(block.text, deltaSize)) delta({ type: 'text_delta', text: piece });
        break;
      case 'thinking':
        events.push(['content_block_start', { type: 'content_block_start', index, content_block: { type: 'thinking', thinking: '' } }]);
        for (const piece of pieces(block.thinking, deltaSize)) delta({ type: 'thinking_delta', thinking: piece });
        if (block.signature !== undefined) delta({ type: 'signature_delta', signature: block.signature });
        break;
      case 'tool_use':
        events.push(['content_block_start', {
          type: 'content_block_start', index,
          content_block: { type: 'tool_use', id: block.id, name: block.name, input: {} },
        }]);
        for (const piece of pieces(JSON.stringify(block.input), deltaSize)) {
          delta({ type: 'input_json_delta', partial_json: piece });
        }
        break;
      default: // redacted_thinking and anything else arrives whole in its start event
        events.push(['content_block_start', { type: 'content_block_start', index, content_block: block }]);
    }
    events.push(['content_block_stop', { type: 'content_block_stop', index }]);
  });

  events.push(['message_delta', {
    type: 'message_delta',
    delta: { stop_reason: message.stop_reason, stop_sequence: message.stop_sequence },
    usage: message.usage,
  }]);
  events.push(['message_stop', { type: 'message_stop' }]);
  return events;
}

/** One SSE frame as the provider writes it. */
export function sseFrame(name, data) {
  return `event: ${name}\ndata: ${JSON.stringify(data)}\n\n`;
}

async function messages(ctx) {
  const taken = await takeScriptedReply(ctx, anthropicErrorBody);
  if (!taken) return;
  const { scripted, headers, status } = taken;
  if (ctx.request.body?.stream !== true) {
    return ctx.json(status, anthropicMessage(scripted, ctx.request, ctx.seq), headers);
  }
  let events = anthropicStreamEvents(scripted, ctx.request, ctx.seq);
  if (scripted.omitMessageStop) events = events.filter(([name]) => name !== 'message_stop');
  if (scripted.stopAfterEvents !== undefined) events = events.slice(0, scripted.stopAfterEvents);
  const frames = events.map(([name, data]) => sseFrame(name, data));
  if (scripted.errorEvent) frames.push(sseFrame('error', anthropicErrorBody(529, scripted.errorEvent)));
  await writeStream(ctx, scripted, status, headers, frames);
}

async function countTokens(ctx) {
  let answer = ctx.settings.countTokens;
  if (typeof answer === 'function') answer = answer(ctx.request);
  if (typeof answer === 'number') return ctx.json(200, { input_tokens: answer });
  if (answer?.raw) return writeRaw(ctx, answer.raw);
  const status = answer?.status ?? 500;
  return ctx.json(status, answer?.body ?? anthropicErrorBody(status, answer?.error));
}
