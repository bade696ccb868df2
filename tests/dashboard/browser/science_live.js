// The scientific APIs page against the daemon's own catalogue, with every built-in provider
// pointed at a stand-in server (--stub): every query example runs and reaches its provider
// without a doubled path, the provider choice holds only catalogue providers with true key notes,
// the category filter covers the catalogue, and the providers table carries no dead links or
// undefined badge classes.
'use strict';
const { args, STATE_WAIT_MS, waitUntil, waitForPageIdle, check, checkEqual, openPage, screenshot, waitForToast, run } = require('./harness');

// A path that repeats a run of segments right after itself ("/works/works", "/a/b/a/b").
function doubledRun(path) {
    const parts = path.split('?')[0].split('/').filter(Boolean);
    for (let k = 1; 2 * k <= parts.length; k++) {
        for (let i = 0; i + 2 * k <= parts.length; i++) {
            if (parts.slice(i, i + k).join('/') === parts.slice(i + k, i + 2 * k).join('/')) return parts.slice(i, i + k).join('/');
        }
    }
    return null;
}

// "Test" on every provider's row: a provider with an example answers with it; one that needs a
// key not stored yet, or has no example, says it cannot be tested; none is reported as failed.
async function testEveryProvider(context) {
    const request = context.request;
    const catalogue = await (await request.get(args.base + '/api/v1/science/connectors')).json();
    check((await request.post(args.base + '/api/v1/science/api-keys', { data: { keys: { nasa: 'test-key-nasa' } } })).ok(), 'a key for nasa');
    const page = await openPage(context, '/dashboard/science');
    await page.locator('#providers-table tr[data-category]').first().waitFor();
    check(await waitForPageIdle(page), 'science page loaded');
    const examples = await page.evaluate(() => providerExamples);
    const outcomes = { working: [], untestable: [], needsKey: [], other: [] };
    for (const provider of catalogue) {
        await page.locator('#providers-table button[data-action="test-provider"][data-id="' + provider.id + '"]').click();
        const { text } = await waitForToast(page, 'Provider ' + provider.id + ' ');
        const keyMissing = provider.requires_api_key && provider.id !== 'nasa';
        if (text.endsWith(' is working')) outcomes.working.push(provider.id);
        else if (keyMissing && text.includes('needs an API key')) outcomes.needsKey.push(provider.id);
        else if (!keyMissing && !examples[provider.id] && text.includes('cannot be tested')) outcomes.untestable.push(provider.id);
        else outcomes.other.push(provider.id + ': ' + text);
    }
    checkEqual(outcomes.other, [], 'no provider reported as failed or otherwise');
    const withExample = catalogue.filter(p => examples[p.id] && !(p.requires_api_key && p.id !== 'nasa')).map(p => p.id);
    checkEqual(outcomes.working, withExample, withExample.length + ' providers with an example answer Test');
    check(outcomes.working.includes('nasa'), 'a provider with its key stored is tested');
    console.log('Test outcomes: ' + outcomes.working.length + ' working, ' + outcomes.untestable.length + ' not testable here, ' +
        outcomes.needsKey.length + ' need a key, of ' + catalogue.length);
    const requests = await (await request.get(args.stub + '/__stub/requests')).json();
    check(requests.length >= withExample.length, 'each tested provider was asked (' + requests.length + ' requests)');
    checkEqual(page.errors, [], 'science page without script errors');
    await page.close();
}

// The stand-in stops answering a provider whose answer the daemon has cached: a repeated query
// shows the cached answer as cached, with its age, and "Test" asks the provider itself and
// reports its failure.
async function cachedAnswersAndTestAfterAFailure(context) {
    const request = context.request;
    const catalogue = await (await request.get(args.base + '/api/v1/science/connectors')).json();
    const page = await openPage(context, '/dashboard/science');
    await page.locator('#providers-table tr[data-category]').first().waitFor();
    check(await waitForPageIdle(page), 'science page loaded');
    const examples = await page.evaluate(() => providerExamples);
    // A provider whose example is a direct request (template requests are never cached).
    const templates = ['search', 'lookup', 'details', 'fetch'];
    const provider = catalogue.find(p => !p.requires_api_key && examples[p.id] && !templates.includes(examples[p.id].endpoint));
    check(!!provider, 'a provider with a direct example: ' + (provider && provider.id));
    if (!provider) return;

    const runQuery = async () => {
        const [response] = await Promise.all([
            page.waitForResponse(r => r.url().endsWith('/api/v1/science/query')),
            page.click('button:text-is("Execute Query")'),
        ]);
        check(await waitForPageIdle(page), provider.id + ' query answered');
        return { answer: await response.json(), text: await page.textContent('#query-results') };
    };
    await page.selectOption('#query-provider', provider.id);
    const first = await runQuery();
    check(first.text.startsWith('Retrieved') && !first.text.includes('cache'), 'first answer from the provider: ' + first.text.slice(0, 80));
    const upstream = await (await request.get(args.stub + '/__stub/requests')).json();
    const path = upstream[upstream.length - 1].path;

    // From now on the provider fails.
    const scripted = await request.post(args.stub + '/__stub/script', { data: { path, responses: [{ status: 503, body: '{"down":true}' }] } });
    check(scripted.ok(), 'the stand-in fails ' + path);
    const again = await runQuery();
    checkEqual([again.answer.success, again.answer.cached, typeof again.answer.cache_age_ms], [true, true, 'number'], 'the repeat is answered from the cache');
    check(/^Retrieved \d+ items from the cache \(answered \d+ s ago\) for/.test(again.text), 'the page says it is cached and how old: ' + again.text.slice(0, 80));

    const before = upstream.length;
    await page.locator('#providers-table button[data-action="test-provider"][data-id="' + provider.id + '"]').click();
    const toast = await waitForToast(page, 'Provider ' + provider.id + ' ');
    check(toast.text.startsWith('Provider ' + provider.id + ' failed: '), 'Test reports the failure: ' + toast.text);
    check(toast.className.includes('alert-danger'), 'as an error');
    const asked = (await (await request.get(args.stub + '/__stub/requests')).json()).slice(before).filter(r => r.path === path);
    checkEqual(asked.length, 1, 'Test asked the provider itself');
    checkEqual(page.errors, [], 'science page without script errors');
    await screenshot(page, 'science-cached');
    await page.close();
}

run(async context => {
    if (args.case === 'test') { await testEveryProvider(context); return; }
    if (args.case === 'cache') { await cachedAnswersAndTestAfterAFailure(context); return; }
    const request = context.request;
    const catalogue = await (await request.get(args.base + '/api/v1/science/connectors')).json();
    const ids = new Set(catalogue.map(c => c.id));
    const needsKey = new Set(catalogue.filter(c => c.requires_api_key).map(c => c.id));
    // Every provider that needs a key gets one, so each example can run.
    const keys = {};
    needsKey.forEach(id => { keys[id] = 'test-key-' + id; });
    const saved = await request.post(args.base + '/api/v1/science/api-keys', { data: { keys } });
    check(saved.ok(), 'keys stored for the providers that need one');

    const page = await openPage(context, '/dashboard/science');
    await page.locator('#providers-table tr[data-category]').first().waitFor();
    // The provider choice as the catalogue left it.
    check(await waitForPageIdle(page), 'science page loaded');

    // The provider choice: only catalogue providers, key notes as the catalogue says.
    const options = await page.$$eval('#query-provider option', os => os.map(o => ({ value: o.value, label: o.textContent })));
    checkEqual(options.filter(o => !ids.has(o.value)).map(o => o.value), [], 'every query provider is in the catalogue');
    checkEqual(options.filter(o => needsKey.has(o.value) !== o.label.endsWith('(key required)')).map(o => o.label), [],
        'key notes follow the catalogue');
    check(options.some(o => o.value === 'nasa' && o.label === 'NASA (key required)'), 'NASA says it needs a key');

    // The page opens on a provider that needs no key, with its example filled in.
    const first = await page.inputValue('#query-provider');
    check(!needsKey.has(first), 'preselected provider needs no key: ' + first);
    const examples = await page.evaluate(() => providerExamples);
    checkEqual(await page.inputValue('#query-endpoint'), examples[first].endpoint, 'preselected provider shows its example');

    // Every example of a provider on offer runs, and reaches its provider without a doubled path.
    const stub = args.stub;
    const runExample = async id => {
        await page.selectOption('#query-provider', id);
        await page.click('button:text-is("Execute Query")');
        // The query is answered through the stand-in: its answer is shown once the page handled it.
        check(await waitForPageIdle(page), id + ' query answered');
        await page.locator('#query-results > *').first().waitFor();
        const text = await page.textContent('#query-results');
        const requests = await (await request.get(stub + '/__stub/requests')).json();
        return { ok: text.startsWith('Retrieved'), text: text.slice(0, 120), path: requests.length ? requests[requests.length - 1].path : '' };
    };
    const offered = options.map(o => o.value).filter(id => examples[id]);
    check(offered.length >= 50, offered.length + ' examples on offer');
    const failed = [];
    const doubled = [];
    for (const id of offered) {
        const result = await runExample(id);
        if (!result.ok) failed.push(id + ': ' + result.text);
        const run = doubledRun(result.path);
        if (run) doubled.push(id + ': ' + result.path);
    }
    checkEqual(failed, [], 'every example runs');
    checkEqual(doubled, [], 'no example doubles its path');

    // The category filter: every choice shows rows, choices do not overlap, and together they
    // cover every category of the catalogue.
    const choices = await page.$$eval('#provider-category option', os => os.map(o => o.value).filter(Boolean));
    const seen = new Map();
    for (const choice of choices) {
        await page.selectOption('#provider-category', choice);
        const shown = await page.$$eval('#providers-table tr[data-category]', rows => rows
            .filter(r => r.style.display !== 'none').map(r => r.dataset.category));
        check(shown.length > 0, 'category "' + choice + '" shows ' + shown.length + ' providers');
        checkEqual([...new Set(shown)].length, 1, 'category "' + choice + '" shows exactly one catalogue category');
        for (const category of new Set(shown)) {
            check(!seen.has(category), category + ' under one choice only' + (seen.has(category) ? ' (also ' + seen.get(category) + ')' : ''));
            seen.set(category, choice);
        }
    }
    const categories = [...new Set(catalogue.map(c => c.category))];
    checkEqual(categories.filter(c => !seen.has(c)), [], 'every catalogue category has a filter choice');
    const counted = await page.evaluate(() => { document.getElementById('provider-category').value = ''; filterProviders();
        return document.querySelectorAll('#providers-table tr[data-category]:not([style*="none"])').length; });
    checkEqual(counted, catalogue.length, 'all providers shown without a category');

    // No dead "Docs" links, and every badge class exists in the style sheet.
    checkEqual(await page.$$eval('#providers-table a[href="#"]', as => as.length), 0, 'no link to "#"');
    const missingClasses = await page.evaluate(() => {
        const rules = Array.from(document.styleSheets).flatMap(s => Array.from(s.cssRules)).map(r => r.selectorText || '');
        const classes = new Set(Array.from(document.querySelectorAll('.badge')).flatMap(b => Array.from(b.classList)));
        return [...classes].filter(c => !rules.some(r => r.split(/[\s,]+/).some(sel => sel === '.' + c)));
    });
    checkEqual(missingClasses, [], 'every badge class is defined');
    checkEqual(page.errors, [], 'science page without script errors');
    await screenshot(page, 'science-live');
    await page.close();
});
