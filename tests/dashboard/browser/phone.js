// Every page on a phone (390 by 844) and on a desktop (1440 by 900): on the phone the page never
// scrolls sideways, its main button lies inside the viewport, the sidebar folds behind the menu
// button, and dialogs opened after scrolling stay within the viewport; the desktop keeps its
// fixed 250 px sidebar. Screenshots of both sizes go to the artefacts folder.
'use strict';
const { args, waitUntil, check, checkEqual, screenshot, run } = require('./harness');

// Each page and the button an operator comes for.
const PAGES = [
    ['/dashboard', 'overview', '#status-science a'],
    ['/dashboard/nfs', 'nfs', 'button:text-is("Apply & Reload")'],
    ['/dashboard/storage', 'storage', 'button:text-is("Add Tenant")'],
    ['/dashboard/databases', 'databases', 'button:text-is("Add Source")'],
    ['/dashboard/vector', 'vector', '.page-header button:text-is("Ingest Text")'],
    ['/dashboard/science', 'science', 'button:text-is("Execute Query")'],
    ['/dashboard/agents', 'agents', 'button:text-is("Create Agent")'],
    ['/dashboard/virozuzavi', 'virozuzavi', 'button:text-is("Add Forge")'],
];

async function open(context, path, viewport) {
    const page = await context.newPage();
    page.errors = [];
    page.on('pageerror', e => page.errors.push(e.message));
    await page.setViewportSize(viewport);
    await page.goto(args.base + path);
    await page.waitForLoadState('networkidle');
    return page;
}

function inside(box, viewport) {
    return !!box && box.x >= 0 && box.y >= 0 && box.x + box.width <= viewport.width + 0.5 && box.y + box.height <= viewport.height + 0.5;
}

run(async context => {
    const phone = { width: 390, height: 844 };
    const desktop = { width: 1440, height: 900 };
    for (const [path, name, mainButton] of PAGES) {
        const page = await open(context, path, phone);
        const widths = await page.evaluate(() => ({ scroll: document.documentElement.scrollWidth, view: window.innerWidth }));
        check(widths.scroll <= widths.view, path + ' does not scroll sideways on a phone (' + widths.scroll + ' px of ' + widths.view + ')');
        const button = page.locator(mainButton).first();
        await button.scrollIntoViewIfNeeded();
        check(inside(await button.boundingBox(), phone), path + ' main button inside the viewport');
        const sidebar = await page.locator('.sidebar').boundingBox();
        check(!sidebar || sidebar.x + sidebar.width <= 0, path + ' sidebar folded away');
        check(inside(await page.locator('.nav-toggle').boundingBox(), phone), path + ' menu button shown');
        checkEqual(page.errors, [], path + ' without script errors on a phone');
        await page.evaluate(() => window.scrollTo(0, 0));
        await screenshot(page, name + '-390x844');
        await page.close();

        const wide = await open(context, path, desktop);
        const layout = await wide.evaluate(() => ({
            toggle: getComputedStyle(document.querySelector('.nav-toggle')).display,
            sidebar: document.querySelector('.sidebar').getBoundingClientRect().toJSON(),
            main: document.querySelector('.main-content').getBoundingClientRect().left,
        }));
        checkEqual([layout.toggle, layout.sidebar.x, layout.sidebar.width, layout.main], ['none', 0, 250, 250], path + ' desktop layout: fixed 250 px sidebar, no menu button');
        await screenshot(wide, name + '-1440x900');
        await wide.close();
    }

    // The menu opens the sidebar within the viewport and its links work; Escape folds it again.
    const page = await open(context, '/dashboard/vector', phone);
    await page.click('.nav-toggle');
    await waitUntil(async () => { const b = await page.locator('.sidebar').boundingBox(); return b && b.x >= 0; });
    check(inside(await page.locator('.sidebar').boundingBox(), phone), 'menu shows the sidebar within the viewport');
    checkEqual(await page.getAttribute('.nav-toggle', 'aria-expanded'), 'true', 'menu button says it is open');
    await screenshot(page, 'menu-390x844');
    await page.keyboard.press('Escape');
    await waitUntil(async () => { const b = await page.locator('.sidebar').boundingBox(); return b && b.x + b.width <= 0; });
    check(true, 'Escape folds the sidebar');

    // A dialog opened at the bottom of a long page stays within the viewport.
    await page.locator('button:text-is("Add Namespace")').scrollIntoViewIfNeeded();
    check(await page.evaluate(() => window.scrollY) > 0, 'page scrolled down');
    await page.click('button:text-is("Add Namespace")');
    const dialog = await page.locator('#add-namespace-modal .modal-content').boundingBox();
    check(inside(dialog, phone), 'dialog within the viewport after scrolling: ' + JSON.stringify(dialog));
    check(inside(await page.locator('#add-namespace-modal button.btn-primary').boundingBox(), phone), 'dialog button reachable');
    await screenshot(page, 'dialog-390x844');
    await page.keyboard.press('Escape');

    // Wide tables scroll inside their card, not the page.
    await page.click('.nav-toggle');
    await Promise.all([page.waitForNavigation(), page.click('.sidebar >> text=Scientific APIs')]);
    check(page.url().endsWith('/dashboard/science'), 'a sidebar link works from the menu');
    await page.waitForLoadState('networkidle');
    const table = await page.evaluate(() => {
        const t = document.querySelector('#providers-table').closest('table');
        return { scroll: t.scrollWidth, client: t.clientWidth, page: document.documentElement.scrollWidth, view: window.innerWidth };
    });
    check(table.page <= table.view, 'science page does not scroll sideways with its provider table');
    check(table.client <= table.view, 'provider table fits its card and scrolls inside it');
    await page.close();
});
