// The vector page while vector storage is off: the namespace table says storage is off (not that
// there are no namespaces), switching off clears the figures beside "Stopped", and switching on
// again shows every stored embedding.
'use strict';
const { args, enableVectorStorage, waitUntil, check, checkEqual, openPage, screenshot, waitForToast, run } = require('./harness');

const OFF_TEXT = 'Vector storage is off. Enable it to see its namespaces.';
const FIGURES = ['#total-documents', '#total-embeddings', '#total-searches'];

run(async context => {
    const request = context.request;
    const api = args.base + '/api/v1';
    check(await enableVectorStorage(request, args.vectors), 'vector storage enabled');
    let stored = 0;
    for (const ns of ['docs', 'notes']) {
        check((await request.post(api + '/vector/namespaces/default', { data: { id: ns } })).ok(), 'namespace ' + ns);
        const ingest = await request.post(api + '/vector/ingest', {
            data: { tenant_id: 'default', namespace_id: ns, text: 'First words of ' + ns + '. More words here. And a third sentence.' },
        });
        check(ingest.ok(), 'ingest into ' + ns);
        stored += (await ingest.json()).added_count;
    }
    check(stored > 0, 'documents stored: ' + stored);

    const page = await openPage(context, '/dashboard/vector');
    const figures = () => Promise.all(FIGURES.map(id => page.textContent(id)));
    const status = () => page.textContent('#vector-status');
    const tableText = () => page.textContent('#namespaces-table');
    check(await waitUntil(async () => (await page.textContent('#total-documents')) === String(stored)), 'figures of the running service');
    checkEqual(await page.textContent('#total-embeddings'), String(stored), 'every stored document counted as an embedding');

    // Switched off on the page: the badge says so and the old figures go with it.
    await page.click('#vector-enabled + .slider');
    await waitForToast(page, 'Vector configuration saved');
    check(await waitUntil(async () => (await status()).includes('Stopped')), 'status Stopped after switching off');
    check(await waitUntil(async () => (await tableText()).includes(OFF_TEXT)), 'table says storage is off after switching off');
    checkEqual(await figures(), ['-', '-', '-'], 'no figures beside Stopped');

    // A fresh page with storage off says it is off instead of listing no namespaces.
    await page.reload();
    check(await waitUntil(async () => (await tableText()).includes(OFF_TEXT)), 'table says storage is off after a reload');
    check(!(await tableText()).includes('No namespaces found'), 'no empty list shown while storage is off');
    checkEqual(await figures(), ['-', '-', '-'], 'no figures while storage is off');
    await screenshot(page, 'vector-off');

    // On again: the stored documents and their embeddings, counted from what is stored.
    await page.click('#vector-enabled + .slider');
    await waitForToast(page, 'Vector configuration saved');
    check(await waitUntil(async () => (await page.textContent('#total-documents')) === String(stored)), 'documents after switching on again');
    checkEqual(await page.textContent('#total-embeddings'), String(stored), 'embeddings after switching on again');
    check(await waitUntil(async () => (await tableText()).includes('notes')), 'namespaces listed after switching on again');
    checkEqual(page.errors, [], 'vector page without script errors');
    await page.close();
});
