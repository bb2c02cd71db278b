// OpenAI-compatible routes of the mock model server: POST /v1/chat/completions
// (the JSON completion, or "data:" chunk frames ending in [DONE] when the body
// has "stream": true) and POST /v1/responses (the Responses "event:" frames,
// or the JSON response). Both render the same provider-neutral replies as the
// Anthropic route; see the README for the reply fields.

import { DEFAULT_USAGE, normalizeBlocks, pieces, stopReasonOf, takeScriptedReply, writeStream } from './common.mjs';

const DEFAULT_ERROR_TYPES = {
  400: 'invalid_request_error',
  401: 'invalid_request_error',
  403: 'invalid_request_error',
  404: 'invalid_request_error',
  413: 'invalid_request_error',
  429: 'rate_limit_error',
};

const FINISH_REASONS = { end_turn: 'stop', tool_use: 'tool_calls', max_tokens: 'length' };

export function openaiRoutes() {
  return [
    { name: 'openai.chat_completions', method: 'POST', path: '/v1/chat/completions', handle: (ctx) => serve(ctx, chat) },
    { name: 'openai.responses', method: 'POST', path: '/v1/responses', handle: (ctx) => serve(ctx, responses) },
  ];
}

/** The provider's error envelope. */
export function openaiErrorBody(status, error = {}) {
  return {
    error: {
      message: error.message ?? `mock error ${status}`,
      type: error.type ?? DEFAULT_ERROR_TYPES[status] ?? 'server_error',
      param: null,
      code: error.code ?? null,
    },
  };
}

/** A reply's usage in the chat-completions form: cached tokens are part of the prompt. */
export function openaiUsage(reply) {
  const u = { ...DEFAULT_USAGE, ...reply.usage };
  const out = {
    prompt_tokens: u.input_tokens + u.cache_read_input_tokens,
    completion_tokens: u.output_tokens,
    total_tokens: u.input_tokens + u.cache_read_input_tokens + u.output_tokens,
    prompt_tokens_details: { cached_tokens: u.cache_read_input_tokens },
  };
  if (u.cost_units !== undefined) out.cost_units = u.cost_units;
  if (u.cost_currency !== undefined) out.cost_currency = u.cost_currency;
  return out;
}

async function serve(ctx, format) {
  const taken = await takeScriptedReply(ctx, openaiErrorBody);
  if (!taken) return;
  const { scripted, headers, status } = taken;
  const reply = {
    ...scripted,
    content: normalizeBlocks(scripted.content ?? [], ctx.seq),
    model: scripted.model ?? ctx.request.body?.model ?? 'mock-model',
  };
  reply.stopReason = stopReasonOf(scripted, reply.content);
  if (ctx.request.body?.stream !== true) return ctx.json(status, format.whole(reply, ctx), headers);

  // An error event takes the place of the frames that end the reply.
  const { body, end } = format.frames(reply, ctx);
  let frames = scripted.errorEvent ? [...body, format.errorFrame(scripted.errorEvent)] : [...body, ...end];
  if (scripted.stopAfterEvents !== undefined) frames = frames.slice(0, scripted.stopAfterEvents);
  await writeStream(ctx, scripted, status, headers, frames);
}

// ---- chat completions ----

const chat = {
  whole(reply, ctx) {
    const message = { role: 'assistant', content: null };
    const text = reply.content.filter((b) => b.type === 'text').map((b) => b.text).join('');
    const reasoning = reply.content.filter((b) => b.type === 'thinking').map((b) => b.thinking).join('');
    if (text) message.content = text;
    if (reasoning) message.reasoning_content = reasoning;
    const calls = reply.content.filter((b) => b.type === 'tool_use');
    if (calls.length > 0) {
      message.tool_calls = calls.map((b) => ({
        id: b.id, type: 'function', function: { name: b.name, arguments: JSON.stringify(b.input) },
      }));
    }
    return {
      id: reply.id ?? `chatcmpl-mock-${ctx.seq}`,
      object: 'chat.completion',
      created: 1700000000,
      model: reply.model,
      choices: [{ index: 0, message, finish_reason: finishReason(reply) }],
      usage: openaiUsage(reply),
    };
  },

  frames(reply, ctx) {
    const id = reply.id ?? `chatcmpl-mock-${ctx.seq}`;
    const size = reply.deltaSize ?? 16;
    const frame = (delta, extra = {}) => dataFrame({
      id, object: 'chat.completion.chunk', created: 1700000000, model: reply.model,
      choices: [{ index: 0, delta, finish_reason: null, ...extra }],
    });
    const frames = [frame({ role: 'assistant', content: '' })];
    const calls = reply.content.filter((b) => b.type === 'tool_use').map((block, index) => ({
      start: frame({ tool_calls: [{ index, id: block.id, type: 'function', function: { name: block.name, arguments: '' } }] }),
      deltas: pieces(JSON.stringify(block.input), size).map((p) => frame({ tool_calls: [{ index, function: { arguments: p } }] })),
    }));
    let toolIndex = 0;
    for (const block of reply.content) {
      if (block.type === 'thinking') {
        for (const p of pieces(block.thinking, size)) frames.push(frame({ reasoning_content: p }));
      } else if (block.type === 'text') {
        for (const p of pieces(block.text, size)) frames.push(frame({ content: p }));
      } else if (block.type === 'tool_use') {
        if (reply.interleaveToolCalls) {
          // Every call starts, then their argument deltas alternate.
          if (toolIndex++ === 0) frames.push(...calls.map((c) => c.start), ...roundRobin(calls.map((c) => c.deltas)));
          continue;
        }
        const call = calls[toolIndex++];
        frames.push(call.start, ...call.deltas);
      }
    }
    const end = [];
    const finish = finishReason(reply);
    if (finish !== null) end.push(frame({}, { finish_reason: finish }));
    if (ctx.request.body?.stream_options?.include_usage) {
      end.push(dataFrame({
        id, object: 'chat.completion.chunk', created: 1700000000, model: reply.model, choices: [], usage: openaiUsage(reply),
      }));
    }
    end.push('data: [DONE]\n\n');
    return { body: frames, end };
  },

  errorFrame(error) {
    return dataFrame(openaiErrorBody(500, { type: 'server_error', ...error }));
  },
};

/** The lists' items taken one from each list in turn: [a1, b1, a2, b2, a3]. */
function roundRobin(lists) {
  const out = [];
  for (let i = 0; lists.some((l) => i < l.length); i++) {
    for (const l of lists) if (i < l.length) out.push(l[i]);
  }
  return out;
}

function finishReason(reply) {
  if (reply.stopReason === null) return null;
  return FINISH_REASONS[reply.stopReason] ?? reply.stopReason;
}

function dataFrame(data) {
  return `data: ${JSON.stringify(data)}\n\n`;
}

// ---- Responses ----

/** The Responses rendering: whole(reply, ctx), frames(reply, ctx) → { body, end }, errorFrame(error). */
export const responses = {
  whole(reply, ctx) {
    return responseObject(reply, ctx, outputItems(reply, ctx));
  },

  frames(reply, ctx) {
    const size = reply.deltaSize ?? 16;
    const frames = [];
    let sequence = 0;
    const emit = (type, data) => frames.push(`event: ${type}\ndata: ${JSON.stringify({ type, sequence_number: sequence++, ...data })}\n\n`);
    const items = outputItems(reply, ctx);
    const firstCall = reply.content.findIndex((b) => b.type === 'tool_use');
    emit('response.created', { response: { ...responseObject(reply, ctx, []), status: 'in_progress', usage: null } });
    reply.content.forEach((block, output_index) => {
      const item = items[output_index];
      switch (block.type) {
        case 'thinking':
          emit('response.output_item.added', { output_index, item: { ...item, summary: [] } });
          emit('response.reasoning_summary_part.added', { output_index, item_id: item.id, summary_index: 0, part: { type: 'summary_text', text: '' } });
          for (const p of pieces(block.thinking, size)) {
            emit('response.reasoning_summary_text.delta', { output_index, item_id: item.id, summary_index: 0, delta: p });
          }
          emit('response.reasoning_summary_text.done', { output_index, item_id: item.id, summary_index: 0, text: block.thinking });
          emit('response.reasoning_summary_part.done', { output_index, item_id: item.id, summary_index: 0, part: item.summary[0] });
          emit('response.output_item.done', { output_index, item });
          break;
        case 'text': {
          emit('response.output_item.added', { output_index, item: { ...item, status: 'in_progress', content: [] } });
          const part = { type: 'output_text', text: '', annotations: [] };
          emit('response.content_part.added', { output_index, item_id: item.id, content_index: 0, part });
          for (const p of pieces(block.text, size)) {
            emit('response.output_text.delta', { output_index, item_id: item.id, content_index: 0, delta: p });
          }
          emit('response.output_text.done', { output_index, item_id: item.id, content_index: 0, text: block.text });
          emit('response.content_part.done', { output_index, item_id: item.id, content_index: 0, part: item.content[0] });
          emit('response.output_item.done', { output_index, item });
          break;
        }
        case 'tool_use':
          if (reply.interleaveToolCalls) {
            // Every call is announced, their argument deltas alternate, and
            // the last call is done first.
            if (output_index !== firstCall) break;
            const calls = reply.content.map((b, i) => ({ b, i })).filter(({ b }) => b.type === 'tool_use');
            for (const { i } of calls) emit('response.output_item.added', { output_index: i, item: { ...items[i], status: 'in_progress', arguments: '' } });
            const deltas = calls.map(({ i }) => pieces(items[i].arguments, size).map((delta) => ({ output_index: i, item_id: items[i].id, delta })));
            for (const d of roundRobin(deltas)) emit('response.function_call_arguments.delta', d);
            for (const { i } of [...calls].reverse()) {
              emit('response.function_call_arguments.done', { output_index: i, item_id: items[i].id, arguments: items[i].arguments });
              emit('response.output_item.done', { output_index: i, item: items[i] });
            }
            break;
          }
          emit('response.output_item.added', { output_index, item: { ...item, status: 'in_progress', arguments: '' } });
          for (const p of pieces(item.arguments, size)) {
            emit('response.function_call_arguments.delta', { output_index, item_id: item.id, delta: p });
          }
          emit('response.function_call_arguments.done', { output_index, item_id: item.id, arguments: item.arguments });
          emit('response.output_item.done', { output_index, item });
          break;
        default:
          break;
      }
    });
    const done = responseObject(reply, ctx, items);
    const body = frames.splice(0);
    emit(done.status === 'incomplete' ? 'response.incomplete' : 'response.completed', { response: done });
    return { body, end: frames };
  },

  errorFrame(error) {
    const type = 'error';
    return `event: ${type}\ndata: ${JSON.stringify({ type, code: error.code ?? error.type ?? 'server_error', message: error.message ?? 'mock stream error', param: null })}\n\n`;
  },
};

function outputItems(reply, ctx) {
  return reply.content.map((block, i) => {
    switch (block.type) {
      case 'thinking':
        return {
          type: 'reasoning', id: `rs_mock_${ctx.seq}_${i}`,
          summary: [{ type: 'summary_text', text: block.thinking }],
          ...(block.signature !== undefined ? { encrypted_content: block.signature } : {}),
        };
      case 'text':
        return {
          type: 'message', id: `msg_mock_${ctx.seq}_${i}`, role: 'assistant', status: 'completed',
          content: [{ type: 'output_text', text: block.text, annotations: [] }],
        };
      case 'tool_use':
        return {
          type: 'function_call', id: `fc_mock_${ctx.seq}_${i}`, call_id: block.id, name: block.name,
          arguments: JSON.stringify(block.input), status: 'completed',
        };
      default:
        return { type: block.type };
    }
  });
}

function responseObject(reply, ctx, output) {
  const u = { ...DEFAULT_USAGE, ...reply.usage };
  return {
    id: reply.id ?? `resp_mock_${ctx.seq}`,
    object: 'response',
    created_at: 1700000000,
    status: reply.stopReason === 'max_tokens' ? 'incomplete' : 'completed',
    model: reply.model,
    output,
    usage: {
      input_tokens: u.input_tokens + u.cache_read_input_tokens,
      input_tokens_details: { cached_tokens: u.cache_read_input_tokens },
      output_tokens: u.output_tokens,
      total_tokens: u.input_tokens + u.cache_read_input_tokens + u.output_tokens,
    },
  };
}
